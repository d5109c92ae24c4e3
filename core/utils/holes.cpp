/*
 * Adds triangles along edges that only one triangle uses. `fill_boundary_holes` links directed
 * boundary edges into chains and fans each chain from its first vertex. `close_open_edges`
 * repeatedly adds, for each open edge, a triangle through a vertex joined to both of its ends by
 * open edges, choosing the candidate nearest the edge midpoint. Both functions build per-vertex
 * lists with VertexLists, key edges and triangles in the flat hash maps, and skip any triangle
 * already present in any vertex order.
 */
#include "core/utils/holes.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "core/utils/flat_hash.hpp"
#include "core/utils/index_error.hpp"

namespace tessara::utils {

namespace {

using detail::EdgeKey;
using detail::FlatMap;
using detail::FlatSet;
using detail::Key3;

// Adjacency lists in CSR form over a dense numbering of the vertices that
// have entries; entries keep the order in which they were added.
template <class Entry>
struct VertexLists {
    FlatMap<std::uint64_t, std::size_t> dense;
    std::vector<std::size_t> vertex;  // dense id -> vertex
    std::vector<std::size_t> start;   // CSR offsets
    std::vector<Entry> entries;

    // items: (owning vertex, entry), in the order the lists should keep.
    explicit VertexLists(const std::vector<std::pair<std::size_t, Entry>>& items)
        : dense(items.size()) {
        std::vector<std::size_t> owner(items.size());
        std::vector<std::size_t> count;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto [id, inserted] = dense.try_emplace(items[i].first, vertex.size());
            if (inserted) {
                vertex.push_back(items[i].first);
                count.push_back(0);
            }
            owner[i] = *id;
            ++count[*id];
        }
        // Prefix sums give each list its slice: items (5, p), (3, q), (5, r) give vertex [5, 3],
        // start [0, 2, 3] and entries [p, r, q].
        start.assign(vertex.size() + 1, 0);
        for (std::size_t d = 0; d < vertex.size(); ++d) start[d + 1] = start[d] + count[d];
        entries.resize(items.size());
        // One write cursor per list; scattering in input order keeps each list in that order.
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < items.size(); ++i) entries[fill[owner[i]]++] = items[i].second;
    }

    std::size_t find(std::size_t v) const {
        const std::size_t* d = dense.find(v);
        return d ? *d : NONE;
    }
};

}  // namespace

std::vector<Tri> fill_boundary_holes(const std::vector<Vec3>& /*vertices*/,
                                     const std::vector<Tri>& triangles) {
    std::vector<Tri> result = triangles;
    // An undirected edge with a count of 1 is a boundary edge, whatever its direction.
    FlatMap<EdgeKey, std::size_t> uses(triangles.size() * 2);
    for (const Tri& t : triangles) {
        for (int k = 0; k < 3; ++k) ++*uses.try_emplace(detail::edge_key(t[k], t[(k + 1) % 3]), 0).first;
    }

    // list(y) = the x of every boundary edge x->y, in triangle order.
    std::vector<std::pair<std::size_t, std::size_t>> arrivals;
    for (const Tri& t : triangles) {
        for (int k = 0; k < 3; ++k) {
            const std::size_t x = t[k];
            const std::size_t y = t[(k + 1) % 3];
            if (*uses.find(detail::edge_key(x, y)) == 1) arrivals.emplace_back(y, x);
        }
    }
    if (arrivals.empty()) return result;
    const VertexLists<std::size_t> lists(arrivals);

    // Sorted keys catch a fan triangle already in the input in any vertex order, or one added by
    // an earlier chain.
    FlatSet<Key3> existing(triangles.size() + arrivals.size());
    for (const Tri& t : triangles) existing.insert(detail::tri_key(t[0], t[1], t[2]));

    // A boundary edge occurs once, so the directed pair (y, x) names exactly
    // one list entry: the used set is a flag per entry, and `next_free`
    // skips the used prefix of each list.
    std::vector<char> used(lists.entries.size(), 0);
    std::vector<std::size_t> next_free(lists.start.begin(), lists.start.end() - 1);
    // Used flags only turn on, so the cursor never moves back and each list is scanned once over
    // the whole walk.
    auto take_free = [&](std::size_t d) -> std::size_t {
        std::size_t& i = next_free[d];
        while (i < lists.start[d + 1] && used[i]) ++i;
        return i < lists.start[d + 1] ? i : NONE;
    };

    // Vertices are taken in increasing index, so a chain not yet walked starts from its
    // lowest-numbered vertex that still has a free entry.
    std::vector<std::size_t> starts(lists.vertex.size());
    for (std::size_t d = 0; d < starts.size(); ++d) starts[d] = d;
    std::sort(starts.begin(), starts.end(),
              [&](std::size_t p, std::size_t q) { return lists.vertex[p] < lists.vertex[q]; });

    std::vector<std::size_t> chain;
    for (std::size_t sd : starts) {
        const std::size_t s = lists.vertex[sd];
        for (std::size_t e = lists.start[sd]; e < lists.start[sd + 1]; ++e) {
            if (used[e]) continue;
            used[e] = 1;
            // Each step moves to a vertex a whose boundary edge a->cur ends at cur, so a fan edge
            // s->x runs opposite to the existing x->s, matching the neighbours' orientation.
            chain.assign({s, lists.entries[e]});
            std::size_t cur = lists.entries[e];
            // The walk stops when no boundary edge arrives at cur, when cur's entries are all
            // used, or on the way back to s; the closing entry stays unmarked.
            for (;;) {
                const std::size_t cd = lists.find(cur);
                if (cd == NONE) break;
                const std::size_t i = take_free(cd);
                if (i == NONE) break;
                const std::size_t a = lists.entries[i];
                if (a == s) break;
                used[i] = 1;
                chain.push_back(a);
                cur = a;
            }
            // For a closed hole s, x, a, b the fan adds (s, x, a) and (s, a, b); k vertices give k
            // - 2 triangles, and a chain of two adds none.
            for (std::size_t i = 1; i + 1 < chain.size(); ++i) {
                if (existing.insert(detail::tri_key(chain[0], chain[i], chain[i + 1]))) {
                    result.push_back({chain[0], chain[i], chain[i + 1]});
                }
            }
        }
    }
    return result;
}

std::vector<Tri> close_open_edges(const std::vector<Vec3>& vertices,
                                  const std::vector<Tri>& triangles) {
    std::vector<Tri> result = triangles;
    const std::size_t nv = vertices.size();

    // Use count and (for open edges, the only) owning triangle of each edge,
    // kept up to date across passes instead of recounted.
    struct Use {
        std::size_t count;
        std::size_t tri;
    };
    FlatMap<EdgeKey, Use> uses(triangles.size() * 2);
    // Runs for the input and then only for triangles appended in a pass, so counts stay current
    // without a recount.
    auto count_edges = [&](std::size_t t) {
        const Tri& tri = result[t];
        for (int k = 0; k < 3; ++k) {
            Use* u = uses.try_emplace(detail::edge_key(tri[k], tri[(k + 1) % 3]), Use{0, t}).first;
            ++u->count;
            u->tri = t;
        }
    };
    for (std::size_t t = 0; t < result.size(); ++t) count_edges(t);

    FlatSet<Key3> keys(triangles.size() * 2);
    for (const Tri& t : result) keys.insert(detail::tri_key(t[0], t[1], t[2]));

    struct OpenEdge {
        std::size_t a, b, tri;
    };
    std::vector<OpenEdge> open;
    // edge_key orders the ends, so k.a < k.b fails only for an edge from a vertex to itself, which
    // is left out.
    for (const auto& [k, u] : uses.entries()) {
        if (u.count == 1 && k.a < k.b) open.push_back({k.a, k.b, u.tri});
    }

    auto position = [&](std::size_t v, std::size_t tri) -> const Vec3& {
        if (v >= nv) throw_index_error(tri, v, nv, "vertices");
        return vertices[v];
    };

    struct Neighbour {
        std::size_t v, tri;
    };
    std::vector<std::pair<std::size_t, Neighbour>> items;
    std::vector<Neighbour> common;
    // Triangles added in one pass can open new edges that the next pass closes; there are at most
    // 10 passes.
    for (int pass = 0; pass < 10 && !open.empty(); ++pass) {
        items.clear();
        for (const OpenEdge& e : open) {
            items.push_back({e.a, {e.b, e.tri}});
            items.push_back({e.b, {e.a, e.tri}});
        }
        // Lists are rebuilt from the current open edges, and each is sorted by neighbour so the
        // longer list can be binary searched.
        VertexLists<Neighbour> nbrs(items);
        for (std::size_t d = 0; d + 1 < nbrs.start.size(); ++d) {
            std::sort(nbrs.entries.begin() + static_cast<std::ptrdiff_t>(nbrs.start[d]),
                      nbrs.entries.begin() + static_cast<std::ptrdiff_t>(nbrs.start[d + 1]),
                      [](const Neighbour& p, const Neighbour& q) { return p.v < q.v; });
        }

        const std::size_t before = result.size();
        for (const OpenEdge& e : open) {
            const std::size_t da = nbrs.find(e.a);
            const std::size_t db = nbrs.find(e.b);
            // Every open edge puts both of its ends into items, so da and db are never NONE.
            std::size_t s0 = nbrs.start[da], s1 = nbrs.start[da + 1];
            std::size_t l0 = nbrs.start[db], l1 = nbrs.start[db + 1];
            if (s1 - s0 > l1 - l0) {
                std::swap(s0, l0);
                std::swap(s1, l1);
            }
            common.clear();
            const auto lbegin = nbrs.entries.begin() + static_cast<std::ptrdiff_t>(l0);
            const auto lend = nbrs.entries.begin() + static_cast<std::ptrdiff_t>(l1);
            // Walks the shorter list and looks each neighbour up in the longer one; a hit is
            // joined to both a and b by open edges.
            for (std::size_t i = s0; i < s1; ++i) {
                const Neighbour& n = nbrs.entries[i];
                if (n.v == e.a || n.v == e.b) continue;
                const auto it = std::lower_bound(
                    lbegin, lend, n.v, [](const Neighbour& p, std::size_t v) { return p.v < v; });
                if (it != lend && it->v == n.v) common.push_back(n);
            }
            if (common.empty()) continue;

            const Vec3& pa = position(e.a, e.tri);
            const Vec3& pb = position(e.b, e.tri);
            const Vec3 mid{(pa.x + pb.x) * 0.5, (pa.y + pb.y) * 0.5, (pa.z + pb.z) * 0.5};
            std::size_t best = NONE;
            double best_d = 0.0;
            for (const Neighbour& n : common) {
                const Vec3& pc = position(n.v, n.tri);
                const double dx = pc.x - mid.x, dy = pc.y - mid.y, dz = pc.z - mid.z;
                const double d = dx * dx + dy * dy + dz * dz;
                // Squared distance; the strict < keeps the first of equal candidates, which is the
                // lowest vertex index.
                if (best == NONE || d < best_d) {
                    best = n.v;
                    best_d = d;
                }
            }
            // A triangle that closes three open edges is found once from each edge, but it is
            // added only once.
            if (!keys.insert(detail::tri_key(e.a, e.b, best))) continue;
            result.push_back({e.a, e.b, best});
        }
        if (result.size() == before) break;

        for (std::size_t t = before; t < result.size(); ++t) count_edges(t);
        // An old open edge that a new triangle covers now has a count of 2 and drops out, so no
        // edge enters next twice.
        std::vector<OpenEdge> next;
        for (const OpenEdge& e : open) {
            if (uses.find(EdgeKey{e.a, e.b})->count == 1) next.push_back(e);
        }
        for (std::size_t t = before; t < result.size(); ++t) {
            const Tri& tri = result[t];
            for (int k = 0; k < 3; ++k) {
                const EdgeKey key = detail::edge_key(tri[k], tri[(k + 1) % 3]);
                const Use& u = *uses.find(key);
                if (u.count == 1 && u.tri == t && key.a < key.b) next.push_back({key.a, key.b, t});
            }
        }
        open = std::move(next);
    }

    // Duplicates of any origin go; the first copy stays.
    FlatSet<Key3> seen(result.size());
    std::vector<Tri> out;
    out.reserve(result.size());
    for (const Tri& t : result) {
        if (seen.insert(detail::tri_key(t[0], t[1], t[2]))) out.push_back(t);
    }
    return out;
}

}  // namespace tessara::utils
