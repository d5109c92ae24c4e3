#include "core/cdt/refine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

#include "core/cdt/region.hpp"
#include "core/predicates/predicates.hpp"

namespace tessara::cdt::refine {

namespace {

using delaunay2d::FaceHandle;
using delaunay2d::VertexHandle;

constexpr double DEG_TO_RAD = 0.017453292519943295;
constexpr double DEFAULT_ANGLE = 0.3490658503988659;  // 20 degrees
constexpr double MAX_FINITE = std::numeric_limits<double>::max();
// Below this |D| the three points are taken as collinear and the centroid
// stands in for the circumcentre.
constexpr double COLLINEAR_D = 2.220446049250313e-13;
constexpr std::size_t DELETED = std::numeric_limits<std::size_t>::max();

// The valence flips, the collapses and smoothing serve edge lengths and
// valences, not shape; left alone they trade shape away and leave needles of
// a fraction of a degree. Each may still make a triangle worse, but not into
// a sliver below this quality (about a 10 degree corner) that is also worse
// than the worst triangle it replaces.
constexpr double SLIVER_QUALITY = 0.3;

bool makes_sliver(double new_worst, double old_worst) {
    return new_worst < SLIVER_QUALITY && new_worst < old_worst;
}

double cross(Uv o, Uv a, Uv b) { return (a.u - o.u) * (b.v - o.v) - (a.v - o.v) * (b.u - o.u); }

bool holds(const Tri& t, std::size_t v) { return t[0] == v || t[1] == v || t[2] == v; }

std::size_t opposite(const Tri& t, std::size_t p, std::size_t q) {
    for (std::size_t v : t) {
        if (v != p && v != q) return v;
    }
    return NONE;
}

Uv midpoint(Uv p, Uv q) { return {(p.u + q.u) / 2.0, (p.v + q.v) / 2.0}; }

double local_h(const SizeField& field, Uv p) { return field.interp(field.target_h, p.u, p.v); }

bool seams_active(const SeamSet* seams) { return seams != nullptr && !seams->empty(); }

// Seam membership as flags; the passes ask for it per edge.
std::vector<char> seam_flags(const SeamSet* seams, std::size_t n) {
    std::vector<char> flags;
    if (!seams_active(seams)) return flags;
    flags.assign(n, 0);
    for (std::size_t v : seams->indices) {
        if (v < n) flags[v] = 1;
    }
    return flags;
}

bool is_seam(const std::vector<char>& flags, std::size_t v) {
    return !flags.empty() && v < flags.size() && flags[v];
}

// The two flip passes differ only in their gain test.
template <class Gain>
bool flip_pass(CDTOutput& mesh, const std::vector<char>& seam, Gain&& gain) {
    const std::size_t nb = mesh.num_boundary_vertices;
    const EdgeMap map = build_edge_map(mesh.triangles, mesh.vertices.size());
    bool flipped = false;
    map.for_each_edge([&](std::size_t p, std::size_t q, const EdgeMap::Entry* e, std::size_t n) {
        if (n != 2) return;
        if (is_seam(seam, p) || is_seam(seam, q)) return;
        Tri& t1 = mesh.triangles[e[0].tri];
        Tri& t2 = mesh.triangles[e[1].tri];
        if (!holds(t1, p) || !holds(t1, q) || !holds(t2, p) || !holds(t2, q)) return;
        const std::size_t f = opposite(t1, p, q);
        const std::size_t o = opposite(t2, p, q);
        if (f == NONE || o == NONE) return;
        if (f < nb && o < nb) return;
        if (!gain(p, q, f, o)) return;
        t1 = {f, o, p};
        t2 = {o, f, q};
        flipped = true;
    });
    return flipped;
}

bool flip_keeps_orientation(const CDTOutput& mesh, std::size_t p, std::size_t q, std::size_t f,
                            std::size_t o) {
    const auto& v = mesh.vertices;
    return cross(v[f], v[o], v[p]) > 0 && cross(v[o], v[f], v[q]) > 0;
}

// Plain circumcentre relative to c; the centroid when nearly collinear.
Uv circumcentre(Uv a, Uv b, Uv c) {
    const double ax = a.u - c.u, ay = a.v - c.v;
    const double bx = b.u - c.u, by = b.v - c.v;
    const double d = 2.0 * (ax * by - bx * ay);
    if (std::fabs(d) < COLLINEAR_D) return {(a.u + b.u + c.u) / 3.0, (a.v + b.v + c.v) / 3.0};
    const double a2 = ax * ax + ay * ay;
    const double b2 = bx * bx + by * by;
    return {c.u + (by * a2 - ay * b2) / d, c.v + (ax * b2 - bx * a2) / d};
}

// Circumcentre in the metric at the centroid: map by the Cholesky factor of
// [[E, F], [F, G]], take the plain circumcentre there, map back.
Uv metric_circumcentre(const SizeField& field, Uv p0, Uv p1, Uv p2) {
    const Uv c{(p0.u + p1.u + p2.u) / 3.0, (p0.v + p1.v + p2.v) / 3.0};
    const double e = field.interp(field.metric_e, c.u, c.v);
    const double f = field.interp(field.metric_f, c.u, c.v);
    const double g = field.interp(field.metric_g, c.u, c.v);
    const double ec = std::max(e, 1e-15);
    const double s = std::sqrt(ec);
    const double a = f / s;
    const double r = g - f * f / ec;
    const double w = r > 1e-15 ? std::sqrt(r) : 1e-8;
    const auto map = [&](Uv p) { return Uv{s * p.u, a * p.u + w * p.v}; };
    const Uv m = circumcentre(map(p0), map(p1), map(p2));
    const double x = m.u / s;
    return {x, (m.v - a * x) / w};
}

double smallest_angle(Uv p0, Uv p1, Uv p2) {
    const double a = std::hypot(p1.u - p0.u, p1.v - p0.v);
    const double b = std::hypot(p2.u - p1.u, p2.v - p1.v);
    const double c = std::hypot(p0.u - p2.u, p0.v - p2.v);
    const auto clamp = [](double x) { return x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x); };
    const double a0 = std::acos(clamp((a * a + c * c - b * b) / (2.0 * a * c)));
    const double a1 = std::acos(clamp((a * a + b * b - c * c) / (2.0 * a * b)));
    const double a2 = std::max(M_PI - a0 - a1, 0.0);
    return std::min({a0, a1, a2});
}

struct Box {
    double u_lo, u_hi, v_lo, v_hi;
    bool contains(Uv p) const { return p.u >= u_lo && p.u <= u_hi && p.v >= v_lo && p.v <= v_hi; }
};

bool positive(Uv a, Uv b, Uv c) {
    const double pa[2] = {a.u, a.v}, pb[2] = {b.u, b.v}, pc[2] = {c.u, c.v};
    return predicates::orient2d(pa, pb, pc) > 0;
}

}  // namespace

EdgeMap build_edge_map(const std::vector<Tri>& triangles, std::size_t num_vertices) {
    EdgeMap map;
    map.start.assign(num_vertices + 1, 0);
    const auto valid = [&](const Tri& t) {
        return t[0] < num_vertices && t[1] < num_vertices && t[2] < num_vertices;
    };
    for (const Tri& t : triangles) {
        if (!valid(t)) continue;
        for (int k = 0; k < 3; ++k) ++map.start[std::min(t[k], t[(k + 1) % 3]) + 1];
    }
    for (std::size_t v = 0; v < num_vertices; ++v) map.start[v + 1] += map.start[v];
    map.entries.resize(map.start[num_vertices]);
    std::vector<std::size_t> fill(map.start.begin(), map.start.end() - 1);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const Tri& t = triangles[i];
        if (!valid(t)) continue;
        for (int k = 0; k < 3; ++k) {
            const std::size_t a = t[k], b = t[(k + 1) % 3];
            map.entries[fill[std::min(a, b)]++] = {std::max(a, b), i};
        }
    }
    // Entries of one end point arrive in triangle order; an insertion sort on
    // the other end (stable, and groups are small) keeps each edge's
    // triangles ascending.
    for (std::size_t v = 0; v < num_vertices; ++v) {
        for (std::size_t i = map.start[v] + 1; i < map.start[v + 1]; ++i) {
            const EdgeMap::Entry x = map.entries[i];
            std::size_t j = i;
            while (j > map.start[v] && map.entries[j - 1].other > x.other) {
                map.entries[j] = map.entries[j - 1];
                --j;
            }
            map.entries[j] = x;
        }
    }
    return map;
}

double edge_length(const SizeField* field, Uv p, Uv q) {
    const double du = q.u - p.u, dv = q.v - p.v;
    if (field == nullptr) return std::sqrt(du * du + dv * dv);
    const Uv m = midpoint(p, q);
    const double e = field->interp(field->metric_e, m.u, m.v);
    const double f = field->interp(field->metric_f, m.u, m.v);
    const double g = field->interp(field->metric_g, m.u, m.v);
    const double s = e * du * du + 2.0 * f * du * dv + g * dv * dv;
    return s > 0 ? std::sqrt(s) : 0.0;
}

double triangle_quality_metric(const SizeField* field, Uv p0, Uv p1, Uv p2) {
    const double a = edge_length(field, p0, p1);
    const double b = edge_length(field, p1, p2);
    const double c = edge_length(field, p2, p0);
    const double sum = a * a + b * b + c * c;
    if (sum < 1e-30) return 0.0;
    const double s = (a + b + c) / 2.0;
    double r = s * (s - a) * (s - b) * (s - c);
    if (r < 0) r = 0;
    return std::sqrt(r) * 6.928203230275509 / sum;
}

void swap_edges(CDTOutput& mesh, const SizeField* field, const SeamSet* seams) {
    const std::vector<char> seam = seam_flags(seams, mesh.vertices.size());
    const auto& v = mesh.vertices;
    for (int pass = 0; pass < 10; ++pass) {
        const bool flipped =
            flip_pass(mesh, seam, [&](std::size_t p, std::size_t q, std::size_t f, std::size_t o) {
                if (!flip_keeps_orientation(mesh, p, q, f, o)) return false;
                const double before = std::min(triangle_quality_metric(field, v[p], v[q], v[f]),
                                               triangle_quality_metric(field, v[p], v[q], v[o]));
                const double after = std::min(triangle_quality_metric(field, v[f], v[o], v[p]),
                                              triangle_quality_metric(field, v[o], v[f], v[q]));
                return after > 1.01 * before;
            });
        if (!flipped) break;
    }
}

void swap_for_valence(CDTOutput& mesh, const SeamSet* seams, const SizeField* field) {
    const std::vector<char> seam = seam_flags(seams, mesh.vertices.size());
    const std::size_t nb = mesh.num_boundary_vertices;
    std::vector<std::int64_t> valence(mesh.vertices.size());
    const auto dev = [&](std::size_t v) {
        return valence[v] - (v >= nb ? 6 : 4);
    };
    for (int pass = 0; pass < 5; ++pass) {
        std::fill(valence.begin(), valence.end(), 0);
        for (const Tri& t : mesh.triangles) {
            for (std::size_t v : t) {
                if (v < valence.size()) ++valence[v];
            }
        }
        const bool flipped =
            flip_pass(mesh, seam, [&](std::size_t p, std::size_t q, std::size_t l, std::size_t n) {
                const std::int64_t dp = dev(p), dq = dev(q), dl = dev(l), dn = dev(n);
                const std::int64_t before = dp * dp + dq * dq + dl * dl + dn * dn;
                const std::int64_t after = (dp - 1) * (dp - 1) + (dq - 1) * (dq - 1) +
                                           (dl + 1) * (dl + 1) + (dn + 1) * (dn + 1);
                if (!(after < before)) return false;
                if (!flip_keeps_orientation(mesh, p, q, l, n)) return false;
                const auto& v = mesh.vertices;
                const double old_worst = std::min(triangle_quality_metric(field, v[p], v[q], v[l]),
                                                  triangle_quality_metric(field, v[p], v[q], v[n]));
                const double new_worst = std::min(triangle_quality_metric(field, v[l], v[n], v[p]),
                                                  triangle_quality_metric(field, v[n], v[l], v[q]));
                if (makes_sliver(new_worst, old_worst)) return false;
                --valence[p];
                --valence[q];
                ++valence[l];
                ++valence[n];
                return true;
            });
        if (!flipped) break;
    }
}

void smooth(CDT& cdt, unsigned iterations) {
    if (iterations == 0) return;
    auto& tri = cdt.triangulation;
    const std::size_t nv = tri.num_vertices();
    const auto faces = tri.inner_faces();

    // Neighbours (sorted, unique) and incident faces, as flat lists.
    std::vector<std::size_t> nstart(nv + 1, 0);
    for (const auto& f : faces) {
        for (auto x : f) nstart[x + 1] += 2;
    }
    for (std::size_t v = 0; v < nv; ++v) nstart[v + 1] += nstart[v];
    std::vector<VertexHandle> nbr(nstart[nv]);
    std::vector<std::size_t> fstart(nv + 1, 0);
    {
        std::vector<std::size_t> fill(nstart.begin(), nstart.end() - 1);
        for (const auto& f : faces) {
            for (int k = 0; k < 3; ++k) {
                nbr[fill[f[k]]++] = f[(k + 1) % 3];
                nbr[fill[f[k]]++] = f[(k + 2) % 3];
            }
        }
    }
    std::vector<std::size_t> ncount(nv, 0);
    for (std::size_t v = 0; v < nv; ++v) {
        auto b = nbr.begin() + static_cast<std::ptrdiff_t>(nstart[v]);
        auto e = nbr.begin() + static_cast<std::ptrdiff_t>(nstart[v + 1]);
        std::sort(b, e);
        ncount[v] = static_cast<std::size_t>(std::unique(b, e) - b);
        fstart[v + 1] = fstart[v] + (nstart[v + 1] - nstart[v]) / 2;
    }
    std::vector<std::size_t> vfaces(fstart[nv]);
    {
        std::vector<std::size_t> fill(fstart.begin(), fstart.end() - 1);
        for (std::size_t i = 0; i < faces.size(); ++i) {
            for (auto x : faces[i]) vfaces[fill[x]++] = i;
        }
    }

    // Input points and vertices on constraint edges (refinement puts points
    // on the wire) keep their place, so the face keeps its outline.
    std::vector<char> fixed(nv, 0);
    for (auto h : cdt.input_handles) {
        if (h < nv) fixed[h] = 1;
    }
    for (std::size_t v = 0; v < nv; ++v) {
        for (std::size_t k = 0; k < ncount[v] && !fixed[v]; ++k) {
            if (tri.is_constraint(static_cast<VertexHandle>(v), nbr[nstart[v] + k])) fixed[v] = 1;
        }
    }

    std::vector<Uv> pos(nv), next(nv);
    std::vector<char> moving(nv);
    std::vector<double> old_worst(nv);
    const auto quality = [](const std::array<VertexHandle, 3>& f, const std::vector<Uv>& at) {
        return triangle_quality_metric(nullptr, at[f[0]], at[f[1]], at[f[2]]);
    };
    std::vector<std::size_t> work;
    for (unsigned it = 0; it < iterations; ++it) {
        for (std::size_t v = 0; v < nv; ++v) pos[v] = tri.vertex(static_cast<VertexHandle>(v));
        next = pos;
        for (std::size_t v = 0; v < nv; ++v) {
            moving[v] = 0;
            if (fixed[v] || ncount[v] == 0) continue;
            double su = 0.0, sv = 0.0;
            for (std::size_t k = 0; k < ncount[v]; ++k) {
                su += pos[nbr[nstart[v] + k]].u;
                sv += pos[nbr[nstart[v] + k]].v;
            }
            const double n = static_cast<double>(ncount[v]);
            next[v] = {pos[v].u + (su / n - pos[v].u) * 0.5, pos[v].v + (sv / n - pos[v].v) * 0.5};
            moving[v] = !(next[v] == pos[v]);
        }
        for (std::size_t v = 0; v < nv; ++v) {
            if (!moving[v]) continue;
            old_worst[v] = std::numeric_limits<double>::infinity();
            for (std::size_t k = fstart[v]; k < fstart[v + 1]; ++k) {
                old_worst[v] = std::min(old_worst[v], quality(faces[vfaces[k]], pos));
            }
        }
        // A face that would turn sends its moving corners back, and a face
        // that would become a sliver worse than a corner's worst face so far
        // sends that corner back; their other faces are then looked at again
        // with the restored positions.
        work.resize(faces.size());
        for (std::size_t i = 0; i < faces.size(); ++i) work[i] = i;
        while (!work.empty()) {
            const auto& f = faces[work.back()];
            work.pop_back();
            if (!moving[f[0]] && !moving[f[1]] && !moving[f[2]]) continue;
            const bool turns = !positive(next[f[0]], next[f[1]], next[f[2]]);
            const double q = turns ? 0.0 : quality(f, next);
            for (auto x : f) {
                if (!moving[x] || !(turns || makes_sliver(q, old_worst[x]))) continue;
                moving[x] = 0;
                next[x] = pos[x];
                for (std::size_t k = fstart[x]; k < fstart[x + 1]; ++k) work.push_back(vfaces[k]);
            }
        }
        bool any = false;
        for (std::size_t v = 0; v < nv; ++v) {
            if (moving[v]) {
                tri.set_vertex(static_cast<VertexHandle>(v), next[v]);
                any = true;
            }
        }
        if (!any) break;
    }
}

namespace {

// Convex hull of a point set (monotone chain, exact orientation), with a
// logarithmic containment test that counts the hull's border as inside.
class ConvexHull {
public:
    explicit ConvexHull(std::vector<Uv> pts) {
        std::sort(pts.begin(), pts.end(), [](Uv a, Uv b) { return a.u < b.u || (a.u == b.u && a.v < b.v); });
        pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
        if (pts.size() < 3) {
            hull_ = pts;
            return;
        }
        std::vector<Uv> h(2 * pts.size());
        std::size_t k = 0;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            while (k >= 2 && orient(h[k - 2], h[k - 1], pts[i]) <= 0) --k;
            h[k++] = pts[i];
        }
        for (std::size_t i = pts.size() - 1, t = k + 1; i-- > 0;) {
            while (k >= t && orient(h[k - 2], h[k - 1], pts[i]) <= 0) --k;
            h[k++] = pts[i];
        }
        h.resize(k - 1);
        hull_ = std::move(h);
    }

    bool contains(Uv p) const {
        const std::size_t n = hull_.size();
        if (n < 3) return false;  // no area: nothing inside to refine
        const Uv o = hull_[0];
        // Wedge search around hull_[0]: hull_ is counter-clockwise.
        if (orient(o, hull_[1], p) < 0 || orient(o, hull_[n - 1], p) > 0) return false;
        std::size_t lo = 1, hi = n - 1;
        while (hi - lo > 1) {
            const std::size_t mid = (lo + hi) / 2;
            if (orient(o, hull_[mid], p) >= 0) lo = mid; else hi = mid;
        }
        return orient(hull_[lo], hull_[lo + 1], p) >= 0;
    }

private:
    static double orient(Uv a, Uv b, Uv c) {
        const double pa[2] = {a.u, a.v}, pb[2] = {b.u, b.v}, pc[2] = {c.u, c.v};
        return predicates::orient2d(pa, pb, pc);
    }
    std::vector<Uv> hull_;
};

}  // namespace

RefineStats refine(CDT& cdt, const CDTInput& input, std::size_t max_insertions) {
    RefineStats stats;
    if (input.vertices.empty()) return stats;
    Box box{input.vertices[0].u, input.vertices[0].u, input.vertices[0].v, input.vertices[0].v};
    for (const Uv& p : input.vertices) {
        box.u_lo = std::min(box.u_lo, p.u);
        box.u_hi = std::max(box.u_hi, p.u);
        box.v_lo = std::min(box.v_lo, p.v);
        box.v_hi = std::max(box.v_hi, p.v);
    }
    const double max_len = input.target_edge_length.value_or(MAX_FINITE);
    const double angle = input.min_angle ? *input.min_angle * DEG_TO_RAD : DEFAULT_ANGLE;
    const SizeField* field = input.size_field ? &*input.size_field : nullptr;
    auto& tri = cdt.triangulation;
    // Points are kept inside the convex hull of the wire points as well as
    // inside their box. A point outside the hull grows the triangulation by
    // new slivers along the hull, whose circumcentres lie further out still:
    // on any face that does not fill its box (a disc, a curved wire) that
    // never ends before the insertion cap and leaves tens of thousands of
    // vertices outside the face. Inside the hull the triangulation's extent
    // is fixed and refinement ends as it does on a convex face, where the two
    // tests agree.
    const ConvexHull hull(input.vertices);
    // Triangles outside the face (in holes and notches) are dropped by the
    // export; refining them only spends the insertion budget, and inside a
    // hole it need not end at all, so only the face's own triangles are
    // candidates.
    const FaceRegion region(input);

    struct Item {
        double ratio;
        FaceHandle slot;
        std::uint32_t stamp;
        Uv point;
    };
    // Worst ratio first; among equal ratios the lower slot, which is the
    // engine's face order.
    const auto lower = [](const Item& a, const Item& b) {
        return a.ratio < b.ratio || (a.ratio == b.ratio && a.slot > b.slot);
    };
    std::priority_queue<Item, std::vector<Item>, decltype(lower)> queue(lower);
    std::vector<std::uint32_t> stamp;

    // A segment is split only at a midpoint that lies exactly on it: the
    // engine then splits the constraint, whereas a midpoint that rounding
    // puts a hair off a slanted segment would stay a separate vertex and
    // leave a sliver of zero width against the wire.
    const auto splittable = [&](Uv pa, Uv pb, Uv mid, double seg_h) {
        if (mid == pa || mid == pb || !(edge_length(field, pa, pb) > 0.5 * seg_h)) return false;
        const double qa[2] = {pa.u, pa.v}, qb[2] = {pb.u, pb.v}, qm[2] = {mid.u, mid.v};
        return predicates::orient2d(qa, qb, qm) == 0.0;
    };
    const auto consider = [&](FaceHandle f) {
        if (f >= stamp.size()) stamp.resize(std::max<std::size_t>(f + 1, tri.face_slots()), 0);
        if (!tri.is_inner_face(f)) return;
        const auto vs = tri.face_vertices(f);
        const Uv p0 = tri.vertex(vs[0]), p1 = tri.vertex(vs[1]), p2 = tri.vertex(vs[2]);
        const Uv centroid{(p0.u + p1.u + p2.u) / 3.0, (p0.v + p1.v + p2.v) / 3.0};
        if (!box.contains(centroid) || !region.contains(centroid)) return;
        const double l = std::max({edge_length(field, p0, p1), edge_length(field, p1, p2),
                                   edge_length(field, p2, p0)});
        const double h = field ? local_h(*field, centroid) : max_len;
        if (!(l > h) && !(smallest_angle(p0, p1, p2) < angle)) return;
        const double ratio = l / h;
        if (!(ratio > 0)) return;
        const Uv point = field ? metric_circumcentre(*field, p0, p1, p2) : circumcentre(p0, p1, p2);
        // Ruppert's encroachment rule: a wire segment of this triangle that
        // its apex or its circumcentre sees at more than a right angle is
        // split at its midpoint instead. Without it the circumcentres of the
        // triangles along the wire lie outside the face and those triangles
        // are never refined; and points crowding the wire make ever smaller
        // slivers there. A segment at half the wanted size is not split
        // further and the triangle is left as it is, which keeps wires that
        // meet at a sharp angle from splitting each other without end.
        for (int k = 0; k < 3; ++k) {
            const VertexHandle a = vs[k], b = vs[(k + 1) % 3];
            if (!tri.is_constraint(a, b)) continue;
            const Uv pa = tri.vertex(a), pb = tri.vertex(b), pc = tri.vertex(vs[(k + 2) % 3]);
            const auto sees_obtuse = [&](Uv q) {
                return (pa.u - q.u) * (pb.u - q.u) + (pa.v - q.v) * (pb.v - q.v) < 0;
            };
            if (!sees_obtuse(pc) && !sees_obtuse(point)) continue;
            const Uv mid{(pa.u + pb.u) * 0.5, (pa.v + pb.v) * 0.5};
            const double seg_h = field ? local_h(*field, mid) : max_len;
            if (!splittable(pa, pb, mid, seg_h)) return;
            queue.push({std::numeric_limits<double>::infinity(), f, stamp[f], mid});
            return;
        }
        if (!box.contains(point) || !hull.contains(point)) return;
        if (!region.contains(point)) return;
        // The point may land in another triangle, next to that triangle's
        // wire segment: the same rule applies there, or the point would make
        // a sliver against a segment this triangle does not see.
        const FaceHandle g = tri.locate_face(point, f);
        if (g != delaunay2d::NO_FACE && g != f) {
            const auto ws = tri.face_vertices(g);
            for (int k = 0; k < 3; ++k) {
                const VertexHandle a = ws[k], b = ws[(k + 1) % 3];
                if (!tri.is_constraint(a, b)) continue;
                const Uv pa = tri.vertex(a), pb = tri.vertex(b);
                if (!((pa.u - point.u) * (pb.u - point.u) + (pa.v - point.v) * (pb.v - point.v) < 0)) continue;
                const Uv mid{(pa.u + pb.u) * 0.5, (pa.v + pb.v) * 0.5};
                const double seg_h = field ? local_h(*field, mid) : max_len;
                if (!splittable(pa, pb, mid, seg_h)) return;
                queue.push({std::numeric_limits<double>::infinity(), f, stamp[f], mid});
                return;
            }
        }
        queue.push({ratio, f, stamp[f], point});
    };

    for (std::size_t f = 0; f < tri.face_slots(); ++f) consider(static_cast<FaceHandle>(f));

    while (!queue.empty() && stats.insertions < max_insertions) {
        const Item top = queue.top();
        queue.pop();
        if (top.stamp != stamp[top.slot]) continue;
        tri.insert(top.point, top.slot);
        ++stats.insertions;
        // A popped face that survives its own point (the point hit a vertex
        // or landed across a constraint) is done until it is replaced.
        for (FaceHandle d : tri.last_destroyed()) {
            if (d >= stamp.size()) stamp.resize(d + 1, 0);
            ++stamp[d];
        }
        for (FaceHandle c : tri.last_created()) {
            if (c >= stamp.size()) stamp.resize(c + 1, 0);
            ++stamp[c];
            consider(c);
        }
    }
    if (stats.insertions >= max_insertions) {
        while (!queue.empty() && queue.top().stamp != stamp[queue.top().slot]) queue.pop();
        stats.hit_limit = !queue.empty();
    }
    return stats;
}

void split_long_edges(CDTOutput& mesh, const SizeField* field, std::optional<double> target,
                      const SeamSet* seams) {
    if (field == nullptr && !target) return;
    const std::vector<char> seam = seam_flags(seams, mesh.vertices.size());
    auto& verts = mesh.vertices;
    auto& tris = mesh.triangles;

    const auto ratio = [&](std::size_t p, std::size_t q) {
        if (field) return edge_length(field, verts[p], verts[q]) / local_h(*field, midpoint(verts[p], verts[q]));
        return edge_length(nullptr, verts[p], verts[q]) / *target;
    };
    struct Item {
        double ratio;
        std::size_t p, q;
    };
    const auto lower = [](const Item& a, const Item& b) {
        if (a.ratio != b.ratio) return a.ratio < b.ratio;
        return a.p != b.p ? a.p > b.p : a.q > b.q;
    };
    std::priority_queue<Item, std::vector<Item>, decltype(lower)> queue(lower);
    const auto offer = [&](std::size_t p, std::size_t q) {
        if (p > q) std::swap(p, q);
        if (is_seam(seam, p) || is_seam(seam, q)) return;
        const double r = ratio(p, q);
        // A non-finite ratio (h = 0 somewhere, NaN lengths) would split
        // without end; such edges stay.
        if (r > 1.4 && std::isfinite(r)) queue.push({r, p, q});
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
            clean = clean && positive(at(a[0]), at(a[1]), at(a[2])) &&
                    positive(at(b[0]), at(b[1]), at(b[2]));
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
            if (!positive(verts[f1[0]], verts[f1[1]], verts[f1[2]]) ||
                !positive(verts[f2[0]], verts[f2[1]], verts[f2[2]])) {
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

void collapse_short_edges(CDTOutput& mesh, const SizeField* field, std::optional<double> target) {
    if (field == nullptr && !target) return;
    const auto& verts = mesh.vertices;
    auto& tris = mesh.triangles;
    const std::size_t nv = verts.size();
    const std::size_t nb = mesh.num_boundary_vertices;

    const auto is_candidate = [&](std::size_t a, std::size_t b, double& len) {
        len = edge_length(field, verts[a], verts[b]);
        if (field) return len < 0.3 * local_h(*field, midpoint(verts[a], verts[b]));
        return len < 0.7 * *target;
    };
    const auto within_limit = [&](std::size_t a, std::size_t b) {
        const double len = edge_length(field, verts[a], verts[b]);
        if (field) return len <= 1.2 * local_h(*field, midpoint(verts[a], verts[b]));
        return len <= 1.5 * *target;
    };
    const auto area2 = [&](const Tri& t) { return cross(verts[t[0]], verts[t[1]], verts[t[2]]); };
    const auto quality = [&](const Tri& t) {
        return triangle_quality_metric(field, verts[t[0]], verts[t[1]], verts[t[2]]);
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
    std::vector<std::vector<std::size_t>> adj;
    std::vector<char> removed(nv), deleted, on_boundary(nv);
    std::vector<std::size_t> b_list, r_list;
    std::vector<Tri> copies, copy_keys;
    std::vector<std::size_t> link_r, link_k;

    while (true) {
        for (const Tri& t : tris) {
            if (t[0] >= nv || t[1] >= nv || t[2] >= nv) return;  // not a face triangulation
        }
        // Vertices on an edge with a single triangle: points the split pass put
        // on the wire are among them, and must not move.
        std::fill(on_boundary.begin(), on_boundary.end(), 0);
        const EdgeMap map = build_edge_map(tris, nv);
        map.for_each_edge([&](std::size_t a, std::size_t b, const EdgeMap::Entry*, std::size_t n) {
            if (n == 1) on_boundary[a] = on_boundary[b] = 1;
        });

        // Each edge once, as first met walking the triangles in order: its
        // lowest triangle, where the edge's direction gives (keep, remove).
        // Sorting by (length, triangle, slot) is the stable sort of that walk.
        candidates.clear();
        map.for_each_edge([&](std::size_t a, std::size_t b, const EdgeMap::Entry* e, std::size_t) {
            if (a < nb || on_boundary[a] || on_boundary[b]) return;
            const Tri& t = tris[e[0].tri];
            std::size_t slot = 0;
            while (slot < 3 && !((t[slot] == a && t[(slot + 1) % 3] == b) ||
                                 (t[slot] == b && t[(slot + 1) % 3] == a))) {
                ++slot;
            }
            if (slot == 3) return;
            double len = 0.0;
            if (is_candidate(t[slot], t[(slot + 1) % 3], len)) {
                candidates.push_back({t[slot], t[(slot + 1) % 3], len, e[0].tri * 3 + slot});
            }
        });
        if (candidates.empty()) return;
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
            return x.length < y.length || (x.length == y.length && x.order < y.order);
        });

        adj.resize(nv);
        for (auto& list : adj) list.clear();
        for (std::size_t i = 0; i < tris.size(); ++i) {
            for (std::size_t v : tris[i]) adj[v].push_back(i);
        }
        deleted.assign(tris.size(), 0);
        std::fill(removed.begin(), removed.end(), 0);
        const auto live_with = [&](std::size_t i, std::size_t v) { return !deleted[i] && holds(tris[i], v); };
        std::size_t collapses = 0;

        for (const Candidate& c : candidates) {
            const std::size_t k = c.keep, r = c.remove;
            if (removed[k] || removed[r]) continue;
            b_list.clear();
            r_list.clear();
            for (std::size_t i : adj[r]) {
                if (!live_with(i, r)) continue;
                (holds(tris[i], k) ? b_list : r_list).push_back(i);
            }
            // The edge may have gone with an earlier collapse of this sweep.
            if (b_list.empty()) continue;
            std::sort(b_list.begin(), b_list.end());
            b_list.erase(std::unique(b_list.begin(), b_list.end()), b_list.end());
            std::sort(r_list.begin(), r_list.end());
            r_list.erase(std::unique(r_list.begin(), r_list.end()), r_list.end());

            // Every other corner of a vanishing triangle must keep a triangle,
            // and k and r may share no neighbour but those corners (the link
            // condition), else the collapse pinches the mesh.
            bool ok = true;
            for (std::size_t i : b_list) {
                const std::size_t w = opposite(tris[i], k, r);
                if (w == NONE) continue;
                bool keeps = false;
                for (std::size_t j : adj[w]) {
                    if (live_with(j, w) && !std::binary_search(b_list.begin(), b_list.end(), j)) {
                        keeps = true;
                        break;
                    }
                }
                ok = ok && keeps;
            }
            // k itself must keep a triangle too.
            bool k_keeps = !r_list.empty();
            for (std::size_t j : adj[k]) {
                if (k_keeps) break;
                k_keeps = live_with(j, k) && !std::binary_search(b_list.begin(), b_list.end(), j);
            }
            if (!ok || !k_keeps) continue;
            link_r.clear();
            link_k.clear();
            for (std::size_t i : r_list) {
                for (std::size_t x : tris[i]) {
                    if (x != r) link_r.push_back(x);
                }
            }
            for (std::size_t i : adj[k]) {
                if (!live_with(i, k) || std::binary_search(b_list.begin(), b_list.end(), i)) continue;
                for (std::size_t x : tris[i]) {
                    if (x != k) link_k.push_back(x);
                }
            }
            std::sort(link_r.begin(), link_r.end());
            link_r.erase(std::unique(link_r.begin(), link_r.end()), link_r.end());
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

            copies.clear();
            copy_keys.clear();
            double old_area = 0.0, new_area = 0.0;
            double old_worst = std::numeric_limits<double>::infinity();
            for (const auto* list : {&b_list, &r_list}) {
                for (std::size_t i : *list) old_worst = std::min(old_worst, quality(tris[i]));
            }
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
                const Tri key = sorted(t);
                bool duplicate = std::find(copy_keys.begin(), copy_keys.end(), key) != copy_keys.end();
                for (std::size_t j : adj[k]) {
                    if (duplicate) break;
                    duplicate = live_with(j, k) &&
                                !std::binary_search(b_list.begin(), b_list.end(), j) &&
                                sorted(tris[j]) == key;
                }
                if (duplicate) {
                    ok = false;
                    break;
                }
                copy_keys.push_back(key);
                const double a2 = area2(t);
                if (!(a2 > 0)) {
                    ok = false;
                    break;
                }
                if (field) new_area += a2 / 2.0;
                if (!within_limit(t[0], t[1]) || !within_limit(t[1], t[2]) ||
                    !within_limit(t[2], t[0]) || makes_sliver(quality(t), old_worst)) {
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
            for (std::size_t n = 0; n < r_list.size(); ++n) {
                tris[r_list[n]] = copies[n];
                adj[k].push_back(r_list[n]);
            }
            for (std::size_t i : b_list) deleted[i] = 1;
            removed[r] = 1;
            ++collapses;
        }
        if (collapses == 0) return;
        std::size_t out = 0;
        for (std::size_t i = 0; i < tris.size(); ++i) {
            if (!deleted[i]) tris[out++] = tris[i];
        }
        tris.resize(out);
    }
}

}  // namespace tessara::cdt::refine
