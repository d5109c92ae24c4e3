// Long-edge splits and short-edge collapses that bring a face
// triangulation's edge lengths into the band around the wanted size.
// Splitting is longest-edge bisection (after Rivara, "Mesh refinement
// processes based on the generalized bisection of simplices", 1984), worst
// ratio first over the whole face. That global order sends every split to
// a new place in memory, so on very large faces (millions of triangles, once
// refinement has hit its insertion cap) the cost per split is memory latency
// rather than arithmetic.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <cstdint>
#include <cstring>
#include <queue>

#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"
#include "core/predicates/predicates.hpp"

namespace tessara::cdt::refine {

using namespace detail;

namespace {

// An edge's length over the wanted size there (at its midpoint with a field).
double length_ratio(const std::vector<Uv>& verts, const SizeField* field, std::optional<double> target, std::size_t p,
                    std::size_t q) {
    if (field) return edge_length(field, verts[p], verts[q]) / local_h(*field, midpoint(verts[p], verts[q]));
    return edge_length(nullptr, verts[p], verts[q]) / *target;
}

// Without a size field, the squared length under which an edge's ratio is
// surely below the split threshold 1.4: 1.9 < 1.4^2 leaves room for every
// rounding of the ratio, so the edges it turns down are exactly those the
// ratio would. Zero (no shortcut) with a field, or where target^2 is not a
// normal number and so not accurate enough to compare against.
double surely_short_sq(const SizeField* field, std::optional<double> target) {
    if (field != nullptr || !target) return 0.0;
    const double t2 = *target * *target;
    return std::isnormal(t2) ? 1.9 * t2 : 0.0;
}

inline double squared(Uv p, Uv q) {
    const double du = q.u - p.u, dv = q.v - p.v;
    return du * du + dv * dv;
}

// The same either way round: the differences only change sign.
inline double squared_length(const std::vector<Uv>& verts, std::size_t a, std::size_t b) {
    return squared(verts[a], verts[b]);
}

bool below(const std::vector<Uv>& verts, std::size_t p, std::size_t q, double short_sq) {
    return squared_length(verts, p, q) < short_sq;
}

// The length ratio of an edge the pass must split, else 0: seam edges
// stay, as do edges under the split limit and those with a non-finite
// ratio (h = 0 somewhere, NaN lengths), which would split without end.
struct SplitRatio {
    const std::vector<Uv>& verts;
    const SizeField* field;
    std::optional<double> target;
    const std::vector<char>& seam;
    double short_sq = surely_short_sq(field, target);

    double operator()(std::size_t p, std::size_t q) const {
        if (is_seam(seam, p) || is_seam(seam, q)) return 0.0;
        if (below(verts, p, q, short_sq)) return 0.0;
        const double r = length_ratio(verts, field, target, p, q);
        return r > 1.4 && std::isfinite(r) ? r : 0.0;
    }
};

// The pass on any triangle list (clockwise triangles, edges of three or
// more triangles): triangles found through per-vertex lists, replaced ones
// marked deleted and dropped at the end.
void split_long_edges_generic(CDTOutput& mesh, const SizeField* field, std::optional<double> target,
                              const std::vector<char>& seam) {
    auto& verts = mesh.vertices;
    auto& tris = mesh.triangles;

    struct Item {
        double ratio;
        std::size_t p, q;
    };
    const auto lower = [](const Item& a, const Item& b) {
        if (a.ratio != b.ratio) return a.ratio < b.ratio;
        return a.p != b.p ? a.p > b.p : a.q > b.q;
    };
    std::priority_queue<Item, std::vector<Item>, decltype(lower)> queue(lower);
    const SplitRatio split_ratio{verts, field, target, seam};
    const auto offer = [&](std::size_t p, std::size_t q) {
        if (p > q) std::swap(p, q);
        if (const double r = split_ratio(p, q); r > 0) queue.push({r, p, q});
    };

    // Triangles per smaller end point, appended in creation order; entries
    // of replaced triangles go stale and are skipped on reading.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> adj(verts.size());
    const auto add_tri = [&](std::size_t i) {
        const Tri& t = tris[i];
        for (int k = 0; k < 3; ++k) {
            const std::size_t a = std::min(t[k], t[(k + 1) % 3]);
            const std::size_t b = std::max(t[k], t[(k + 1) % 3]);
            adj[a].push_back({b, i});
        }
    };
    for (std::size_t i = 0; i < tris.size(); ++i) {
        const Tri& t = tris[i];
        if (t[0] < verts.size() && t[1] < verts.size() && t[2] < verts.size()) add_tri(i);
    }
    build_edge_map(tris, verts.size())
        .for_each_edge([&](std::size_t p, std::size_t q, const EdgeMap::Entry*, std::size_t) {
            offer(p, q);
        });

    std::vector<std::size_t> on_edge;
    std::vector<std::pair<Tri, Tri>> halves;
    bool deleted_any = false;
    // Rescue flips (below) are bounded so that the pass ends whatever the
    // geometry; past the budget an unsplittable edge just stays.
    std::size_t flip_budget = 4 * tris.size() + 1024;
    while (!queue.empty()) {
        const Item top = queue.top();
        queue.pop();
        const std::size_t p = top.p, q = top.q;
        on_edge.clear();
        for (const auto& [other, i] : adj[p]) {
            if (other == q && tris[i][0] != DELETED && holds(tris[i], p) && holds(tris[i], q)) {
                on_edge.push_back(i);
            }
        }
        if (on_edge.empty()) continue;
        std::sort(on_edge.begin(), on_edge.end());
        on_edge.erase(std::unique(on_edge.begin(), on_edge.end()), on_edge.end());
        const Uv m = midpoint(verts[p], verts[q]);
        // At the resolution limit the midpoint is an end point; splitting
        // would then repeat forever.
        if (m == verts[p] || m == verts[q]) continue;

        // The halves are oriented by the plain cross product; a triangle
        // whose opposite vertex lies within rounding of the edge would get a
        // flat or reversed half, so every half must be exactly positive.
        halves.clear();
        bool clean = true;
        for (std::size_t i : on_edge) {
            const std::size_t o = opposite(tris[i], p, q);
            if (o == NONE) {
                halves.push_back({Tri{NONE, 0, 0}, Tri{}});
                continue;
            }
            const Tri a = cross(verts[p], m, verts[o]) > 0 ? Tri{p, NONE, o} : Tri{p, o, NONE};
            const Tri b = cross(m, verts[q], verts[o]) > 0 ? Tri{NONE, q, o} : Tri{NONE, o, q};
            const auto at = [&](std::size_t v) { return v == NONE ? m : verts[v]; };
            clean = clean && ccw(at(a[0]), at(a[1]), at(a[2])) &&
                    ccw(at(b[0]), at(b[1]), at(b[2]));
            halves.push_back({a, b});
        }
        if (!clean) {
            // Such a sliver is removed by flipping the edge instead, when it
            // has two triangles and the flip gives two positive ones.
            if (on_edge.size() != 2 || flip_budget == 0) continue;
            const Tri t1 = tris[on_edge[0]], t2 = tris[on_edge[1]];
            std::size_t k1 = 0;
            while (k1 < 3 && !(t1[k1] == p || t1[k1] == q) ) ++k1;
            // Directed edge x->y of t1 (x, y in {p, q}), o opposite in t1, w in t2.
            std::size_t x = t1[k1], y = t1[(k1 + 1) % 3];
            if (y != p && y != q) {
                x = t1[(k1 + 2) % 3];
                y = t1[k1];
            }
            const std::size_t o = opposite(t1, p, q), w = opposite(t2, p, q);
            if (o == NONE || w == NONE) continue;
            const Tri f1{x, w, o}, f2{w, y, o};
            if (!ccw(verts[f1[0]], verts[f1[1]], verts[f1[2]]) ||
                !ccw(verts[f2[0]], verts[f2[1]], verts[f2[2]])) {
                continue;
            }
            --flip_budget;
            tris[on_edge[0]] = tris[on_edge[1]] = {DELETED, DELETED, DELETED};
            deleted_any = true;
            tris.push_back(f1);
            add_tri(tris.size() - 1);
            tris.push_back(f2);
            add_tri(tris.size() - 1);
            offer(o, w);
            continue;
        }

        const std::size_t n = verts.size();
        verts.push_back(m);
        adj.emplace_back();
        for (std::size_t k = 0; k < on_edge.size(); ++k) {
            if (halves[k].first[0] == NONE) continue;
            const std::size_t o = opposite(tris[on_edge[k]], p, q);
            tris[on_edge[k]] = {DELETED, DELETED, DELETED};
            deleted_any = true;
            for (Tri t : {halves[k].first, halves[k].second}) {
                for (auto& v : t) {
                    if (v == NONE) v = n;
                }
                tris.push_back(t);
                add_tri(tris.size() - 1);
            }
            offer(n, o);
        }
        offer(p, n);
        offer(n, q);
    }
    if (deleted_any) {
        std::erase_if(tris, [](const Tri& t) { return t[0] == DELETED; });
    }
}

// The pass when only a few edges are long: the same splits in the same order
// with the same listing (triangles never replaced in their order, then the
// halves in the order they were made), each edge's triangles found by a scan
// instead of the neighbour links the full pass builds. True when it is done;
// false, having made only splits the full pass would have made first, when
// the mesh needs the full pass (many long edges, an edge of more than two
// triangles, a half that would not be positive, corners beyond the
// vertices). The scan looks only at the triangles that can hold a long
// edge: those of the list with a side not surely short, and the halves
// made since (a triangle with two corners holds the side between them).
constexpr std::size_t FEW_EDGES = 32;
constexpr std::size_t FEW_SPLITS = 64;

bool split_few(CDTOutput& mesh, const SizeField* field, std::optional<double> target, const std::vector<char>& seam) {
    auto& verts = mesh.vertices;
    auto& tris = mesh.triangles;
    struct Item {
        double ratio;
        std::size_t p, q;
    };
    std::vector<Item> items;
    const SplitRatio split_ratio{verts, field, target, seam};
    const auto offer = [&](std::size_t p, std::size_t q) {
        if (p > q) std::swap(p, q);
        if (const double r = split_ratio(p, q); r > 0) items.push_back({r, p, q});
    };
    // Nearly every triangle has all three edges surely short: three squared
    // lengths settle it (the same test offer makes first, and symmetric in
    // the end points), and offer is left for the rest.
    const double short_sq = split_ratio.short_sq;
    const std::size_t nv = verts.size();
    std::vector<std::size_t> watched;
    const std::size_t listed = tris.size();
    for (std::size_t i = 0; i < listed; ++i) {
        const Tri& t = tris[i];
        if ((t[0] >= nv) | (t[1] >= nv) | (t[2] >= nv)) return false;
        if (short_sq > 0) {
            const Uv p0 = verts[t[0]], p1 = verts[t[1]], p2 = verts[t[2]];
            if ((squared(p0, p1) < short_sq) & (squared(p1, p2) < short_sq) & (squared(p2, p0) < short_sq)) continue;
        }
        watched.push_back(i);
        for (std::size_t k = 0; k < 3; ++k) {
            offer(t[k], t[(k + 1) % 3]);
            if (items.size() > 2 * FEW_EDGES) return false;
        }
    }
    if (items.empty()) return true;
    // Each edge once (an inner edge is met from both its triangles).
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.p != b.p ? a.p < b.p : a.q < b.q;
    });
    items.erase(std::unique(items.begin(), items.end(),
                            [](const Item& a, const Item& b) { return a.p == b.p && a.q == b.q; }),
                items.end());
    if (items.size() > FEW_EDGES) return false;
    // The full pass's order: largest ratio, then smallest end points.
    const auto before = [](const Item& a, const Item& b) {
        if (a.ratio != b.ratio) return a.ratio > b.ratio;
        return a.p != b.p ? a.p < b.p : a.q < b.q;
    };
    std::size_t splits = 0;
    // Triangles looked at by the scans; past 16 per listed triangle the
    // full pass is the cheaper one.
    std::size_t scanned = 0;
    const std::size_t scan_budget = 16 * listed + 1024;
    bool deleted_any = false;
    std::vector<std::size_t> on_edge;
    while (!items.empty()) {
        const auto top_it = std::min_element(items.begin(), items.end(), before);
        const Item top = *top_it;
        items.erase(top_it);
        const std::size_t p = top.p, q = top.q;
        on_edge.clear();
        const auto look = [&](std::size_t i) {
            if (tris[i][0] != DELETED && holds(tris[i], p) && holds(tris[i], q)) on_edge.push_back(i);
        };
        for (std::size_t i : watched) look(i);
        for (std::size_t i = listed; i < tris.size(); ++i) look(i);
        scanned += watched.size() + (tris.size() - listed);
        if (on_edge.empty()) continue;  // gone with an earlier split
        const Uv m = midpoint(verts[p], verts[q]);
        if (m == verts[p] || m == verts[q]) continue;
        if (on_edge.size() > 2 || splits == FEW_SPLITS || scanned > scan_budget) {
            items.push_back(top);
            break;
        }
        // (a, b, o) with a-b along the edge, per triangle.
        std::array<std::array<std::size_t, 3>, 2> abo{};
        bool clean = true;
        for (std::size_t j = 0; j < on_edge.size(); ++j) {
            const Tri& t = tris[on_edge[j]];
            std::size_t k = 0;
            while (k < 3 && !((t[k] == p || t[k] == q) && (t[(k + 1) % 3] == p || t[(k + 1) % 3] == q))) ++k;
            if (k == 3) {
                clean = false;
                break;
            }
            abo[j] = {t[k], t[(k + 1) % 3], t[(k + 2) % 3]};
            clean = clean && ccw(verts[abo[j][0]], m, verts[abo[j][2]]) &&
                    ccw(m, verts[abo[j][1]], verts[abo[j][2]]);
        }
        if (!clean) {
            // The full pass flips such an edge instead; it takes over here.
            items.push_back(top);
            break;
        }
        const std::size_t n = verts.size();
        verts.push_back(m);
        ++splits;
        for (std::size_t j = 0; j < on_edge.size(); ++j) {
            const auto [a, b, o] = abo[j];
            tris[on_edge[j]] = {DELETED, DELETED, DELETED};
            deleted_any = true;
            // Its half at p starting at p, then its half at q starting at
            // the midpoint.
            if (p == a) {
                tris.push_back({p, n, o});
                tris.push_back({n, b, o});
            } else {
                tris.push_back({p, o, n});
                tris.push_back({n, o, a});
            }
            offer(n, o);
        }
        offer(p, n);
        offer(n, q);
    }
    if (deleted_any) std::erase_if(tris, [](const Tri& t) { return t[0] == DELETED; });
    return items.empty();
}

// Splits in worst-first order leave the new vertices, and the triangles,
// scattered through memory in the order of their ratios; every later pass
// then walks the mesh at random. Numbering the new vertices along a Hilbert
// curve and listing the triangles by their highest vertex puts neighbours
// near each other again. Vertices before `n0` keep their numbers. Below the
// threshold the mesh fits the caches anyway, and the list order (which
// decides ties in the collapse pass) is left as it is.
constexpr std::size_t RENUMBER_FROM = 65536;

void renumber_along_curve(CDTOutput& mesh, std::size_t n0) {
    auto& verts = mesh.vertices;
    auto& tris = mesh.triangles;
    const std::size_t nv = verts.size();
    if (nv - n0 < RENUMBER_FROM) return;
    double u0 = verts[n0].u, u1 = u0, v0 = verts[n0].v, v1 = v0;
    for (std::size_t i = n0; i < nv; ++i) {
        u0 = std::min(u0, verts[i].u);
        u1 = std::max(u1, verts[i].u);
        v0 = std::min(v0, verts[i].v);
        v1 = std::max(v1, verts[i].v);
    }
    const double extent = std::max(u1 - u0, v1 - v0);
    if (!(extent > 0) || !std::isfinite(extent)) return;
    const double scale = 65535.0 / extent;
    std::vector<std::pair<std::uint32_t, std::size_t>> keys(nv - n0);
    for (std::size_t i = n0; i < nv; ++i) keys[i - n0] = {hilbert_index(verts[i].u, verts[i].v, u0, v0, scale), i};
    std::sort(keys.begin(), keys.end());
    std::vector<std::size_t> to(nv);
    for (std::size_t i = 0; i < n0; ++i) to[i] = i;
    std::vector<Uv> moved(nv - n0);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        to[keys[k].second] = n0 + k;
        moved[k] = verts[keys[k].second];
    }
    std::copy(moved.begin(), moved.end(), verts.begin() + static_cast<std::ptrdiff_t>(n0));
    // Counting sort of the triangles by their highest vertex, stable.
    std::vector<std::size_t> start(nv + 1, 0);
    for (Tri& t : tris) {
        for (auto& v : t) v = to[v];
        ++start[std::max({t[0], t[1], t[2]}) + 1];
    }
    for (std::size_t v = 0; v < nv; ++v) start[v + 1] += start[v];
    std::vector<Tri> sorted(tris.size());
    for (const Tri& t : tris) sorted[start[std::max({t[0], t[1], t[2]})]++] = t;
    tris = std::move(sorted);
}

}  // namespace

// On a consistently oriented manifold (every exported face triangulation)
// the triangles know their neighbours: a split rewrites its triangles in
// place and appends their other halves, so the list never holds dead
// entries, and an edge is found by turning around an end point. The order
// of splits is the generic pass's, by (ratio, end points).
void split_long_edges(CDTOutput& mesh, const SizeField* field, std::optional<double> target,
                      const SeamSet* seams) {
    if (field == nullptr && !target) return;
    const std::vector<char> seam = seam_flags(seams, mesh.vertices.size());
    auto& verts = mesh.vertices;
    auto& tris = mesh.triangles;
    // Refinement usually leaves nothing, or a few edges, to split: then one
    // look at the edges, and a few scans of the list, are all the pass costs.
    if (split_few(mesh, field, target, seam)) return;
    std::vector<std::uint32_t> nbr;
    // One edge map gives the neighbours and the first offers.
    EdgeMap map;
    // Room for the indices of the triangles and vertices the pass may add.
    if (tris.size() < (std::size_t{1} << 30) && verts.size() < (std::size_t{1} << 31)) {
        map = build_edge_map(tris, verts.size());
        nbr = triangle_neighbours(tris, verts.size(), map);
    }
    if (nbr.empty() && !tris.empty()) {
        split_long_edges_generic(mesh, field, target, seam);
        return;
    }
    const std::size_t n0 = verts.size();

    struct Item {
        double ratio;
        std::uint32_t p, q, hint;
    };
    const auto lower = [](const Item& a, const Item& b) {
        if (a.ratio != b.ratio) return a.ratio < b.ratio;
        return a.p != b.p ? a.p > b.p : a.q > b.q;
    };
    // The queue: one heap per band of ratios, 4096 bands per doubling (the
    // upper bits of a positive double order it as its value does), taken
    // from the highest band down; ratios beyond 2^16 doublings share the
    // top band. Pops come in the order of one heap over all items, but each
    // heap stays small and close in memory: a single heap over millions of
    // edges made every split a walk through memory.
    constexpr int BAND_BITS = 40;  // keeps the exponent and 12 mantissa bits
    constexpr std::size_t MAX_BANDS = std::size_t{1} << 16;
    const auto band_of = [](double r) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &r, sizeof bits);
        return static_cast<std::size_t>(bits >> BAND_BITS);
    };
    const std::size_t band0 = band_of(1.4);
    std::vector<std::vector<Item>> bands;
    std::size_t top_band = 0, queued = 0;
    const SplitRatio split_ratio{verts, field, target, seam};
    const auto offer = [&](std::size_t p, std::size_t q, std::size_t hint) {
        if (p > q) std::swap(p, q);
        if (const double r = split_ratio(p, q); r > 0) {
            const std::size_t b = std::min(band_of(r) - band0, MAX_BANDS - 1);
            if (b >= bands.size()) bands.resize(b + 1);
            auto& heap = bands[b];
            heap.push_back({r, static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(q),
                            static_cast<std::uint32_t>(hint)});
            std::push_heap(heap.begin(), heap.end(), lower);
            top_band = std::max(top_band, b);
            ++queued;
        }
    };

    // Corners and neighbours side by side in 32 bits: on large faces every
    // split lands somewhere new in memory, and one cache line then holds
    // all that a triangle tells.
    struct Face {
        std::uint32_t v[3];
        std::uint32_t n[3];
    };
    std::vector<Face> faces(tris.size());
    for (std::size_t i = 0; i < tris.size(); ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            faces[i].v[k] = static_cast<std::uint32_t>(tris[i][k]);
            faces[i].n[k] = nbr[3 * i + k];
        }
    }
    nbr = {};
    // The list order of the generic pass (triangles never replaced in their
    // order, then the halves in the order they were made) decides ties in
    // the collapse pass that follows; each triangle carries its place in it.
    std::vector<std::size_t> stamp(faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) stamp[i] = i;
    std::size_t next_stamp = faces.size();
    const auto made = [&](std::size_t i) {
        if (i >= stamp.size()) stamp.resize(i + 1);
        stamp[i] = next_stamp++;
    };
    // A triangle holding each vertex.
    std::vector<std::uint32_t> at(verts.size(), NO_TRI);
    const auto note = [&](std::size_t i) {
        for (std::uint32_t v : faces[i].v) at[v] = static_cast<std::uint32_t>(i);
    };
    for (std::size_t i = 0; i < faces.size(); ++i) note(i);
    map.for_each_edge([&](std::size_t p, std::size_t q, const EdgeMap::Entry* e, std::size_t) {
        offer(p, q, e[0].tri);
    });
    map = {};

    // Slot k of triangle i whose edge joins p and q, or 3.
    const auto slot_of = [&](std::size_t i, std::size_t p, std::size_t q) -> std::size_t {
        const auto& t = faces[i].v;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t x = t[k], y = t[(k + 1) % 3];
            if ((x == p && y == q) || (x == q && y == p)) return k;
        }
        return 3;
    };
    // The triangle holding edge p-q, turning around p both ways.
    const auto find = [&](std::size_t p, std::size_t q, std::size_t hint, std::size_t& slot) -> std::size_t {
        if (hint < faces.size() && (slot = slot_of(hint, p, q)) < 3) return hint;
        const std::size_t start = at[p];
        if (start == NO_TRI) return NONE;
        for (int dir = 0; dir < 2; ++dir) {
            std::size_t i = start;
            for (std::size_t guard = 0; guard < faces.size(); ++guard) {
                if ((slot = slot_of(i, p, q)) < 3) return i;
                const auto& t = faces[i].v;
                std::size_t k = 0;
                while (t[k] != p) ++k;
                const std::uint32_t next = faces[i].n[dir == 0 ? (k + 2) % 3 : k];
                if (next == NO_TRI || next == start) break;
                i = next;
            }
        }
        return NONE;
    };
    // Points neighbour n's edge x-y at triangle i.
    const auto relink = [&](std::uint32_t n, std::size_t x, std::size_t y, std::size_t i) {
        if (n == NO_TRI) return;
        const std::size_t k = slot_of(n, x, y);
        if (k < 3) faces[n].n[k] = static_cast<std::uint32_t>(i);
    };
    const auto set_tri = [&](std::size_t i, std::size_t x, std::size_t y, std::size_t z, std::uint32_t n0,
                             std::uint32_t n1, std::uint32_t n2) {
        const Face f{{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(z)},
                     {n0, n1, n2}};
        if (i == faces.size()) {
            faces.push_back(f);
        } else {
            faces[i] = f;
        }
        note(i);
    };

    // Turns triangle i's corners (and neighbours) to start at vertex v.
    const auto rotate_to = [&](std::size_t i, std::size_t v) {
        Face& f = faces[i];
        while (f.v[0] != v) {
            std::rotate(f.v, f.v + 1, f.v + 3);
            std::rotate(f.n, f.n + 1, f.n + 3);
        }
    };

    // Rescue flips (below) are bounded so that the pass ends whatever the
    // geometry; past the budget an unsplittable edge just stays.
    std::size_t flip_budget = 4 * faces.size() + 1024;
    while (queued > 0) {
        while (bands[top_band].empty()) --top_band;
        auto& heap = bands[top_band];
        std::pop_heap(heap.begin(), heap.end(), lower);
        const Item top = heap.back();
        heap.pop_back();
        --queued;
        const std::size_t p = top.p, q = top.q;
        std::size_t k = 3;
        const std::size_t t1 = find(p, q, top.hint, k);
        if (t1 == NONE) continue;
        const Uv m = midpoint(verts[p], verts[q]);
        // At the resolution limit the midpoint is an end point; splitting
        // would then repeat forever.
        if (m == verts[p] || m == verts[q]) continue;
        // t1 = (a, b, o) runs from a to b along the edge; t2 = (b, a, w).
        const Face f1 = faces[t1];
        const std::size_t a = f1.v[k], b = f1.v[(k + 1) % 3], o = f1.v[(k + 2) % 3];
        const std::uint32_t t2 = f1.n[k];
        const std::uint32_t n_bo = f1.n[(k + 1) % 3], n_oa = f1.n[(k + 2) % 3];
        std::size_t w = NONE;
        std::uint32_t n_aw = NO_TRI, n_wb = NO_TRI;
        if (t2 != NO_TRI) {
            const std::size_t j = slot_of(t2, a, b);
            w = faces[t2].v[(j + 2) % 3];
            n_aw = faces[t2].n[(j + 1) % 3];
            n_wb = faces[t2].n[(j + 2) % 3];
        }
        // The halves must be exactly positive: a triangle whose opposite
        // vertex lies within rounding of the edge would get a flat or
        // reversed half.
        bool clean = ccw(verts[a], m, verts[o]) && ccw(m, verts[b], verts[o]);
        if (w != NONE) clean = clean && ccw(verts[b], m, verts[w]) && ccw(m, verts[a], verts[w]);
        if (!clean) {
            // Such a sliver is removed by flipping the edge instead, when it
            // has two triangles and the flip gives two positive ones.
            if (w == NONE || flip_budget == 0) continue;
            if (!ccw(verts[a], verts[w], verts[o]) || !ccw(verts[w], verts[b], verts[o])) continue;
            --flip_budget;
            set_tri(t1, a, w, o, n_aw, t2, n_oa);
            set_tri(t2, w, b, o, n_wb, n_bo, static_cast<std::uint32_t>(t1));
            relink(n_aw, a, w, t1);
            relink(n_bo, b, o, t2);
            // Made from the older of the two: (x, w', o') then (w', y, o')
            // with x-y the edge along it, o' its apex and w' the other's.
            if (stamp[t1] < stamp[t2]) {
                made(t1);
                made(t2);
            } else {
                rotate_to(t2, b);
                rotate_to(t1, o);
                made(t2);
                made(t1);
            }
            offer(o, w, t1);
            continue;
        }

        const std::size_t n = verts.size();
        verts.push_back(m);
        at.push_back(NO_TRI);
        const std::size_t t1n = faces.size();
        const std::size_t t2n = w != NONE ? t1n + 1 : NO_TRI;
        const auto u32 = [](std::size_t i) { return static_cast<std::uint32_t>(i); };
        set_tri(t1, a, n, o, u32(t2n), u32(t1n), n_oa);
        set_tri(t1n, n, b, o, t2, n_bo, u32(t1));
        relink(n_bo, b, o, t1n);
        if (w != NONE) {
            set_tri(t2, b, n, w, u32(t1n), u32(t2n), n_wb);
            set_tri(t2n, n, a, w, u32(t1), n_aw, t2);
            relink(n_aw, a, w, t2n);
            offer(n, w, t2);
        }
        // Each split triangle, older first, gives its half at p (starting
        // at p) and then its half at q (starting at the midpoint).
        const auto halves = [&](std::size_t at_a, std::size_t at_b) {
            const std::size_t first = p == a ? at_a : at_b, second = p == a ? at_b : at_a;
            rotate_to(first, p);
            rotate_to(second, n);
            made(first);
            made(second);
        };
        const std::size_t old1 = stamp[t1], old2 = w != NONE ? stamp[t2] : 0;
        if (w == NONE || old1 < old2) {
            halves(t1, t1n);
            if (w != NONE) halves(t2n, t2);
        } else {
            halves(t2n, t2);
            halves(t1, t1n);
        }
        offer(n, o, t1);
        offer(p, n, p == a ? t1 : t1n);
        offer(n, q, q == b ? t1n : t1);
    }
    tris.clear();
    tris.reserve(faces.size());
    if (verts.size() - n0 >= RENUMBER_FROM) {
        // The renumbering lists them anew.
        for (const Face& f : faces) tris.push_back({f.v[0], f.v[1], f.v[2]});
    } else {
        // Listed in that order: by stamp, a counting sort (stamps are
        // distinct and below next_stamp).
        std::vector<std::uint32_t> rank(next_stamp, NO_TRI);
        for (std::size_t i = 0; i < faces.size(); ++i) rank[stamp[i]] = static_cast<std::uint32_t>(i);
        for (std::uint32_t i : rank) {
            if (i != NO_TRI) tris.push_back({faces[i].v[0], faces[i].v[1], faces[i].v[2]});
        }
    }
    renumber_along_curve(mesh, n0);
}

namespace {

// Sorted, each value once. The lists of a collapse are a vertex's few
// triangles or neighbours: an insertion sort, std::sort beyond that.
void sort_unique(std::vector<std::size_t>& xs) {
    if (xs.size() > 16) {
        std::sort(xs.begin(), xs.end());
    } else {
        for (std::size_t i = 1; i < xs.size(); ++i) {
            const std::size_t x = xs[i];
            std::size_t j = i;
            while (j > 0 && xs[j - 1] > x) {
                xs[j] = xs[j - 1];
                --j;
            }
            xs[j] = x;
        }
    }
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
}

}  // namespace

void collapse_short_edges(CDTOutput& mesh, const SizeField* field, std::optional<double> target) {
    if (field == nullptr && !target) return;
    const auto& verts = mesh.vertices;
    auto& tris = mesh.triangles;
    const std::size_t nv = verts.size();
    const std::size_t nb = mesh.num_boundary_vertices;

    const double short_sq = target ? 0.49 * *target * *target * (1.0 + 1e-9) : 0.0;
    // Most edges are far from short: without a field their squared length
    // settles it (the margin dwarfs the rounding of the square root). Kept
    // apart from the full test so that it stays inline where edges are
    // looked at.
    const auto maybe_short = [&verts, field, short_sq](std::size_t a, std::size_t b) {
        return field != nullptr || !(squared_length(verts, a, b) > short_sq);
    };
    const auto is_candidate = [&](std::size_t a, std::size_t b, double& len) {
        if (!maybe_short(a, b)) return false;
        len = edge_length(field, verts[a], verts[b]);
        if (field) return len < 0.3 * local_h(*field, midpoint(verts[a], verts[b]));
        return len < 0.7 * *target;
    };
    // Without a field the squared length settles all but the edges within
    // a relative 1e-12 of the limit (where the square root, correctly
    // rounded, decides as before); the bounds are used only where the
    // limit's square is a normal number.
    const double limit = target ? 1.5 * *target : 0.0;
    const double limit_sq = limit * limit;
    const bool by_square = field == nullptr && std::isnormal(limit_sq) && limit_sq < 1e300;
    const double surely_within = limit_sq * (1.0 - 1e-12), surely_beyond = limit_sq * (1.0 + 1e-12);
    const auto within_limit = [&](std::size_t a, std::size_t b) {
        if (by_square) {
            const double sq = squared_length(verts, a, b);
            if (sq < surely_within) return true;
            if (sq > surely_beyond) return false;
        }
        const double len = edge_length(field, verts[a], verts[b]);
        if (field) return len <= 1.2 * local_h(*field, midpoint(verts[a], verts[b]));
        return len <= limit;
    };
    const auto area2 = [&](const Tri& t) { return cross(verts[t[0]], verts[t[1]], verts[t[2]]); };
    const auto quality = [&](const Tri& t) {
        return sin2_smallest(field, verts[t[0]], verts[t[1]], verts[t[2]]);
    };
    const auto sorted = [](Tri t) {
        std::sort(t.begin(), t.end());
        return t;
    };

    struct Candidate {
        std::size_t keep, remove;
        double length;
        std::size_t order;  // 3 * triangle + edge slot where first met
    };
    std::vector<Candidate> candidates;
    // Per triangle, bit k set when its side k may be short (always, with a
    // field): measured on the first walk and again for each triangle a
    // collapse rewrites, so the walks for later sweeps need no lengths.
    std::vector<unsigned char> maybe_short_sides;
    const auto short_side_bits = [&](const Tri& t) {
        const Uv p0 = verts[t[0]], p1 = verts[t[1]], p2 = verts[t[2]];
        return static_cast<unsigned char>(static_cast<unsigned>(!(squared(p0, p1) > short_sq)) |
                                          static_cast<unsigned>(!(squared(p1, p2) > short_sq)) << 1 |
                                          static_cast<unsigned>(!(squared(p2, p0) > short_sq)) << 2);
    };
    // Triangles per vertex (see below).
    std::vector<std::size_t> adj_start;
    std::unique_ptr<std::size_t[]> adj_items;  // every slot is written before it is read
    // What collapses hand to a kept vertex: a list per vertex, linked
    // through one pool (head per vertex, then next per entry).
    std::vector<std::size_t> extra_head, extra_next, extra_tri;
    // Calls f(i) for each triangle i listed at v, in listing order, until f
    // returns true; returns whether it did.
    const auto any_adj = [&](std::size_t v, auto&& f) {
        for (std::size_t x = adj_start[v]; x < adj_start[v + 1]; ++x) {
            if (f(adj_items[x])) return true;
        }
        for (std::size_t x = extra_head[v]; x != NONE; x = extra_next[x]) {
            if (f(extra_tri[x])) return true;
        }
        return false;
    };
    std::vector<char> removed(nv), deleted;
    std::vector<std::size_t> b_list, r_list;
    std::vector<Tri> copies, copy_keys, k_keys;
    std::vector<std::size_t> link_r, link_k;

    // A corner beyond the vertices: no face triangulation, and nothing is
    // done (checked as the triangles are first looked at).
    const auto beyond = [nv](const Tri& t) { return (t[0] >= nv) | (t[1] >= nv) | (t[2] >= nv); };
    // Each short edge once, as first met walking the triangles in order: its
    // lowest triangle, where the edge's direction gives (keep, remove).
    // Without a field the squared-length test turns down nearly every edge
    // before anything else is looked at, and the few left are sorted by
    // (edge, order of meeting). A field's test is dear: there the edge map
    // gives each edge and its lowest triangle, and the test runs once.
    // The walk also counts the triangles per vertex (see below).
    adj_start.assign(nv + 2, 0);
    const auto count_corners = [&](const Tri& t) {
        ++adj_start[t[0] + 2];
        ++adj_start[t[1] + 2];
        ++adj_start[t[2] + 2];
    };
    if (field != nullptr) {
        for (const Tri& t : tris) {
            if (beyond(t)) return;
            count_corners(t);
        }
        const EdgeMap map = build_edge_map(tris, nv);
        map.for_each_edge([&](std::size_t a, std::size_t b, const EdgeMap::Entry* e, std::size_t) {
            if (std::min(a, b) < nb) return;
            const Tri& t = tris[e[0].tri];
            std::size_t k = 0;
            while (k < 3 && !((t[k] == a && t[(k + 1) % 3] == b) || (t[k] == b && t[(k + 1) % 3] == a))) ++k;
            double len = 0.0;
            if (k < 3 && is_candidate(t[k], t[(k + 1) % 3], len)) {
                candidates.push_back({t[k], t[(k + 1) % 3], len, e[0].tri * 3 + k});
            }
        });
    } else {
        maybe_short_sides.resize(tris.size());
        for (std::size_t i = 0; i < tris.size(); ++i) {
            const Tri& t = tris[i];
            if (beyond(t)) return;
            count_corners(t);
            // One test of all three sides (without a branch each) passes
            // over nearly every triangle.
            maybe_short_sides[i] = short_side_bits(t);
            if (maybe_short_sides[i] == 0) continue;
            for (std::size_t k = 0; k < 3; ++k) {
                const std::size_t a = t[k], b = t[(k + 1) % 3];
                if (std::min(a, b) < nb || !maybe_short(a, b)) continue;
                double len = 0.0;
                if (is_candidate(a, b, len)) candidates.push_back({a, b, len, i * 3 + k});
            }
        }
    }
    if (candidates.empty()) return;
    // By edge, then by order of meeting; the ends compared as integers,
    // smaller end first.
    const auto by_edge = [](const Candidate& x, const Candidate& y) {
        const std::size_t xa = x.keep < x.remove ? x.keep : x.remove, xb = x.keep ^ x.remove ^ xa;
        const std::size_t ya = y.keep < y.remove ? y.keep : y.remove, yb = y.keep ^ y.remove ^ ya;
        if (xa != ya) return xa < ya;
        return xb != yb ? xb < yb : x.order < y.order;
    };
    const auto same_edge = [](const Candidate& x, const Candidate& y) {
        return (x.keep == y.keep && x.remove == y.remove) || (x.keep == y.remove && x.remove == y.keep);
    };
    std::sort(candidates.begin(), candidates.end(), by_edge);
    candidates.erase(std::unique(candidates.begin(), candidates.end(), same_edge), candidates.end());

    // Triangles per vertex, kept over all sweeps: a flat list, plus what
    // collapses hand to their kept vertex. Deleted triangles stay in place
    // (flagged) until the end, so triangle numbers do not change. Counted
    // in the first walk.
    for (std::size_t v = 2; v < nv + 2; ++v) adj_start[v] += adj_start[v - 1];
    adj_items = std::make_unique_for_overwrite<std::size_t[]>(adj_start[nv + 1]);
    for (std::size_t i = 0; i < tris.size(); ++i) {
        for (std::size_t v : tris[i]) adj_items[adj_start[v + 1]++] = i;
    }
    adj_start.pop_back();

    // Vertices on an edge with a single triangle: points the split pass put
    // on the wire are among them, and must not move. Judged on the list as
    // it came in (its triangles per vertex above stay as they are; a copy
    // keeps the corners), and only for the end points of short edges past
    // the wire points: a vertex counts the triangle sides at it per other
    // end, a triangle listed twice at it (two of its corners) counted once.
    // A triangle's corners are kept aside when a collapse first rewrites
    // it (`saved_at`, filled at the first collapse, gives its place in
    // `saved`); the others still hold theirs.
    std::vector<std::size_t> saved_at;
    std::vector<Tri> saved;
    const auto initial_tri = [&](std::size_t i) -> const Tri& {
        return saved_at.empty() || saved_at[i] == NONE ? tris[i] : saved[saved_at[i]];
    };
    std::vector<std::uint32_t> side_count(nv, 0);
    std::vector<signed char> border_memo(nv, -1);
    const auto sides = [&](std::size_t v, auto&& f) {
        std::size_t last = NONE;
        for (std::size_t x = adj_start[v]; x < adj_start[v + 1]; ++x) {
            const std::size_t i = adj_items[x];
            if (i == last) continue;
            last = i;
            const Tri& t = initial_tri(i);
            for (std::size_t k = 0; k < 3; ++k) {
                if (t[k] == v) {
                    f(t[(k + 1) % 3]);
                } else if (t[(k + 1) % 3] == v) {
                    f(t[k]);
                }
            }
        }
    };
    const auto on_border = [&](std::size_t v) {
        if (border_memo[v] < 0) {
            // The ends are kept as met, so that reading them back needs no
            // second walk over the triangles (unless there are very many).
            constexpr std::size_t KEPT = 48;
            std::array<std::size_t, KEPT> ends;
            std::size_t n = 0;
            sides(v, [&](std::size_t w) {
                ++side_count[w];
                if (n < KEPT) ends[n] = w;
                ++n;
            });
            // Read and clear in the order met: an end met again reads 0, not 1.
            bool single = false;
            const auto read = [&](std::size_t w) {
                single = single || side_count[w] == 1;
                side_count[w] = 0;
            };
            if (n <= KEPT) {
                for (std::size_t i = 0; i < n; ++i) read(ends[i]);
            } else {
                sides(v, read);
            }
            border_memo[v] = single ? 1 : 0;
        }
        return border_memo[v] == 1;
    };
    std::erase_if(candidates, [&](const Candidate& c) { return on_border(c.keep) || on_border(c.remove); });

    extra_head.assign(nv, NONE);
    deleted.assign(tris.size(), 0);
    const auto live_with = [&](std::size_t i, std::size_t v) { return !deleted[i] && holds(tris[i], v); };
    // Vertices whose triangles a sweep changed. A refused candidate none of
    // whose end points, nor any of their neighbours, is among them meets the
    // same triangles in the next sweep and is refused again, so the next
    // sweep looks only at the edges around them.
    std::vector<std::size_t> changed, ring;
    std::vector<char> mark(nv, 0);
    bool any_collapse = false;

    while (true) {
        if (candidates.empty()) break;
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
            return x.length < y.length || (x.length == y.length && x.order < y.order);
        });
        std::fill(removed.begin(), removed.end(), 0);
        changed.clear();
        std::size_t collapses = 0;

        for (const Candidate& c : candidates) {
            const std::size_t k = c.keep, r = c.remove;
            if (removed[k] || removed[r]) continue;
            b_list.clear();
            r_list.clear();
            any_adj(r, [&](std::size_t i) {
                if (live_with(i, r)) (holds(tris[i], k) ? b_list : r_list).push_back(i);
                return false;
            });
            // The edge may have gone with an earlier collapse of this sweep.
            if (b_list.empty()) continue;
            sort_unique(b_list);
            sort_unique(r_list);

            // The geometry first: it refuses most candidates, and needs only
            // r's triangles. A copy must stay a counter-clockwise triangle,
            // make no over-long edge and keep the angle floor.
            bool ok = true;
            copies.clear();
            double old_area = 0.0, new_area = 0.0;
            // The worst angle before matters only to a copy under 20
            // degrees; it is measured at the first such copy.
            double old_worst = std::numeric_limits<double>::infinity();
            bool old_measured = false;
            const auto breaks_floor = [&](const Tri& t) {
                const double q = quality(t);
                if (!(q < SIN2_20)) return false;
                if (!old_measured) {
                    for (const auto* list : {&b_list, &r_list}) {
                        for (std::size_t i : *list) old_worst = std::min(old_worst, quality(tris[i]));
                    }
                    old_measured = true;
                }
                return breaks_angle_floor(q, old_worst);
            };
            for (std::size_t i : r_list) {
                if (field) old_area += std::fabs(area2(tris[i])) / 2.0;
                Tri t = tris[i];
                for (auto& x : t) {
                    if (x == r) x = k;
                }
                if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) {
                    ok = false;
                    break;
                }
                const double a2 = area2(t);
                if (!(a2 > 0)) {
                    ok = false;
                    break;
                }
                if (field) new_area += a2 / 2.0;
                if (!within_limit(t[0], t[1]) || !within_limit(t[1], t[2]) ||
                    !within_limit(t[2], t[0]) || breaks_floor(t)) {
                    ok = false;
                    break;
                }
                copies.push_back(t);
            }
            if (!ok) continue;
            if (field && old_area > 0) {
                const double q = new_area / old_area;
                if (!(q >= 0.3 && q <= 3.0)) continue;
            }

            // Every other corner of a vanishing triangle must keep a triangle,
            // and k and r may share no neighbour but those corners (the link
            // condition), else the collapse pinches the mesh.
            for (std::size_t i : b_list) {
                const std::size_t w = opposite(tris[i], k, r);
                if (w == NONE) continue;
                const bool keeps = any_adj(w, [&](std::size_t j) {
                    return live_with(j, w) && !std::binary_search(b_list.begin(), b_list.end(), j);
                });
                ok = ok && keeps;
            }
            // k itself must keep a triangle too.
            const bool k_keeps = !r_list.empty() || any_adj(k, [&](std::size_t j) {
                return live_with(j, k) && !std::binary_search(b_list.begin(), b_list.end(), j);
            });
            if (!ok || !k_keeps) continue;
            link_r.clear();
            link_k.clear();
            k_keys.clear();
            for (std::size_t i : r_list) {
                for (std::size_t x : tris[i]) {
                    if (x != r) link_r.push_back(x);
                }
            }
            any_adj(k, [&](std::size_t i) {
                if (!live_with(i, k) || std::binary_search(b_list.begin(), b_list.end(), i)) return false;
                for (std::size_t x : tris[i]) {
                    if (x != k) link_k.push_back(x);
                }
                k_keys.push_back(sorted(tris[i]));
                return false;
            });
            sort_unique(link_r);
            for (std::size_t x : link_k) {
                if (!std::binary_search(link_r.begin(), link_r.end(), x)) continue;
                bool corner = false;
                for (std::size_t i : b_list) corner = corner || holds(tris[i], x);
                if (!corner) {
                    ok = false;
                    break;
                }
            }
            if (!ok) continue;

            // No copy may repeat another copy or a triangle k keeps.
            copy_keys.clear();
            // Compared field by field: std::find on the arrays calls memcmp.
            const auto listed = [](const std::vector<Tri>& keys, const Tri& key) {
                for (const Tri& x : keys) {
                    if (((x[0] == key[0]) & (x[1] == key[1])) && x[2] == key[2]) return true;
                }
                return false;
            };
            for (const Tri& t : copies) {
                const Tri key = sorted(t);
                if (listed(copy_keys, key) || listed(k_keys, key)) {
                    ok = false;
                    break;
                }
                copy_keys.push_back(key);
            }
            if (!ok) continue;
            if (saved_at.empty()) saved_at.assign(tris.size(), NONE);
            for (std::size_t n = 0; n < r_list.size(); ++n) {
                if (saved_at[r_list[n]] == NONE) {
                    saved_at[r_list[n]] = saved.size();
                    saved.push_back(tris[r_list[n]]);
                }
                tris[r_list[n]] = copies[n];
                if (field == nullptr) maybe_short_sides[r_list[n]] = short_side_bits(copies[n]);
                extra_tri.push_back(r_list[n]);
                extra_next.push_back(extra_head[k]);
                extra_head[k] = extra_tri.size() - 1;
            }
            for (std::size_t i : b_list) {
                deleted[i] = 1;
                changed.insert(changed.end(), tris[i].begin(), tris[i].end());
            }
            for (std::size_t i : r_list) {
                changed.insert(changed.end(), tris[i].begin(), tris[i].end());
            }
            changed.push_back(r);
            removed[r] = 1;
            ++collapses;
        }
        if (collapses == 0) break;
        any_collapse = true;

        // The next sweep's candidates: edges at the changed vertices and at
        // their neighbours, each short one once, as first met in triangle
        // order.
        candidates.clear();
        const auto offer = [&](std::size_t i, std::size_t k) {
            const Tri& t = tris[i];
            const std::size_t a = t[k], b = t[(k + 1) % 3];
            if (std::min(a, b) < nb || !maybe_short(a, b)) return;
            double len = 0.0;
            if (is_candidate(a, b, len) && !on_border(a) && !on_border(b)) candidates.push_back({a, b, len, i * 3 + k});
        };
        if (changed.size() * 16 > nv) {
            // Much of the face changed: two walks over the list are cheaper
            // than the changed vertices' neighbourhoods one by one. The
            // neighbours are the corners of the live triangles at a changed
            // vertex (a removed vertex has none left).
            // Both walks test without a branch each: about half the
            // triangles are hit, at random. Setting 2s leaves the tests for
            // 1 unchanged, so the first walk's order does not matter.
            for (std::size_t v : changed) mark[v] = 1;
            for (std::size_t i = 0; i < tris.size(); ++i) {
                const Tri& t = tris[i];
                const bool hit = (deleted[i] == 0) & ((mark[t[0]] == 1) | (mark[t[1]] == 1) | (mark[t[2]] == 1));
                const char up = hit ? 2 : 0;
                for (std::size_t x : t) mark[x] = mark[x] == 1 ? 1 : std::max(mark[x], up);
            }
            // Without a field nearly every triangle has no short side,
            // and is passed over before its marks are looked at.
            for (std::size_t i = 0; i < tris.size(); ++i) {
                const unsigned bits = field == nullptr ? maybe_short_sides[i] : 7u;
                if (bits == 0) continue;
                const Tri& t = tris[i];
                const bool m0 = mark[t[0]] != 0, m1 = mark[t[1]] != 0, m2 = mark[t[2]] != 0;
                const bool side[3] = {(m0 || m1) && (bits & 1) != 0, (m1 || m2) && (bits & 2) != 0,
                                      (m2 || m0) && (bits & 4) != 0};
                if (deleted[i] || !(side[0] | side[1] | side[2])) continue;
                for (std::size_t k = 0; k < 3; ++k) {
                    if (side[k]) offer(i, k);
                }
            }
            std::fill(mark.begin(), mark.end(), 0);
        } else {
            ring.clear();
            const auto add = [&](std::size_t v) {
                if (!mark[v]) {
                    mark[v] = 1;
                    ring.push_back(v);
                }
            };
            for (std::size_t v : changed) add(v);
            const std::size_t n_changed = ring.size();
            for (std::size_t j = 0; j < n_changed; ++j) {
                const std::size_t v = ring[j];
                any_adj(v, [&](std::size_t i) {
                    if (live_with(i, v)) {
                        for (std::size_t x : tris[i]) add(x);
                    }
                    return false;
                });
            }
            for (std::size_t v : ring) {
                mark[v] = 0;
                any_adj(v, [&](std::size_t i) {
                    if (!live_with(i, v)) return false;
                    const Tri& t = tris[i];
                    for (std::size_t k = 0; k < 3; ++k) {
                        if (t[k] == v || t[(k + 1) % 3] == v) offer(i, k);
                    }
                    return false;
                });
            }
        }
        std::sort(candidates.begin(), candidates.end(), by_edge);
        candidates.erase(std::unique(candidates.begin(), candidates.end(), same_edge), candidates.end());
    }
    if (!any_collapse) return;
    std::size_t out = 0;
    for (std::size_t i = 0; i < tris.size(); ++i) {
        if (!deleted[i]) tris[out++] = tris[i];
    }
    tris.resize(out);
}

}  // namespace tessara::cdt::refine
