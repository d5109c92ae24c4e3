/*
 * Builds the CSR incidence of a triangle list with two counting sorts, one over vertices and one
 * over edges bucketed by smaller endpoint, and answers edge and boundary queries from it. The file
 * also holds the triangle quality measure, the length ordering of edges, and the merge bookkeeping
 * used by collapse passes. Those passes start from vertex_triangle_sets, record each accepted
 * collapse with commit_collapse, resolve vertices through find_representative, and finish with
 * rebuild_merged.
 */
#include "adjacency.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace tessara::mesh3d {

void check_triangle_indices(std::size_t n, const std::vector<Tri>& triangles) {
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        for (std::size_t c : triangles[t]) {
            if (c >= n) {
                throw IndexError("triangle " + std::to_string(t) + " has vertex index " +
                                 std::to_string(c) + ", but there are only " + std::to_string(n) +
                                 " vertices");
            }
        }
    }
}

Adjacency build_adjacency(std::size_t n, const std::vector<Tri>& triangles) {
    check_triangle_indices(n, triangles);
    Adjacency adj;
    const std::size_t nt = triangles.size();

    // Vertex sets by counting sort; visiting triangles in order keeps each
    // set ascending, and a repeated corner is counted once.
    adj.vert_offsets.assign(n + 1, 0);
    // Corner k counts only if it does not repeat an earlier corner: for {4,4,7}, k=0 and k=2 count
    // and k=1 does not, so vertex 4 lists the triangle once.
    auto distinct = [](const Tri& t, std::size_t k) {
        return (k == 0) || (k == 1 && t[1] != t[0]) || (k == 2 && t[2] != t[0] && t[2] != t[1]);
    };
    for (const Tri& t : triangles)
        for (std::size_t k = 0; k < 3; ++k)
            if (distinct(t, k)) ++adj.vert_offsets[t[k] + 1];
    // Prefix sum turns the counts stored at v+1 into start offsets: counts [0,2,1,3] become
    // [0,2,3,6], and the last entry is the total.
    for (std::size_t v = 0; v < n; ++v) adj.vert_offsets[v + 1] += adj.vert_offsets[v];
    adj.vert_tri_ids.resize(adj.vert_offsets[n]);
    {
        // A write cursor per vertex, starting at its offset and advancing as entries land; the
        // ascending ti loop keeps each bucket ascending.
        std::vector<std::size_t> fill(adj.vert_offsets.begin(), adj.vert_offsets.end() - 1);
        for (std::size_t ti = 0; ti < nt; ++ti)
            for (std::size_t k = 0; k < 3; ++k)
                if (distinct(triangles[ti], k)) adj.vert_tri_ids[fill[triangles[ti][k]]++] = ti;
    }

    // Edges: bucket (larger endpoint, triangle) by smaller endpoint, in
    // triangle order, then stable-sort each small bucket by larger endpoint
    // so equal keys hold their triangles ascending.
    struct Half {
        std::size_t b;
        std::size_t t;
    };
    // Each triangle adds three entries, one per corner pair, bucketed by the pair's smaller
    // endpoint, so halves holds 3*nt entries.
    std::vector<std::size_t> start(n + 1, 0);
    for (const Tri& t : triangles) {
        ++start[std::min(t[0], t[1]) + 1];
        ++start[std::min(t[1], t[2]) + 1];
        ++start[std::min(t[0], t[2]) + 1];
    }
    for (std::size_t v = 0; v < n; ++v) start[v + 1] += start[v];
    std::vector<Half> halves(start[n]);
    {
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t ti = 0; ti < nt; ++ti) {
            const Tri& t = triangles[ti];
            // A triangle with a repeated corner such as {4,4,7} yields (4,4) and twice (4,7), so
            // it appears twice on edge (4,7).
            const std::size_t pairs[3][2] = {{t[0], t[1]}, {t[1], t[2]}, {t[0], t[2]}};
            for (const auto& p : pairs) {
                const EdgeKey k = edge_key(p[0], p[1]);
                halves[fill[k.a]++] = {k.b, ti};
            }
        }
    }
    // Capacity hints sized for each edge having two triangles; they do not affect the result.
    adj.edge_keys.reserve(halves.size() / 2 + 1);
    adj.edge_offsets.reserve(halves.size() / 2 + 2);
    adj.edge_tri_ids.reserve(halves.size());
    for (std::size_t a = 0; a < n; ++a) {
        auto first = halves.begin() + static_cast<std::ptrdiff_t>(start[a]);
        auto last = halves.begin() + static_cast<std::ptrdiff_t>(start[a + 1]);
        // Stability keeps triangles of one edge in the ascending order they were bucketed in.
        // Visiting a ascending, then b ascending, leaves edge_keys sorted, which find_edge's
        // binary search requires.
        std::stable_sort(first, last, [](const Half& x, const Half& y) { return x.b < y.b; });
        for (auto it = first; it != last; ++it) {
            if (it == first || it->b != (it - 1)->b) {
                adj.edge_keys.push_back({a, it->b});
                adj.edge_offsets.push_back(adj.edge_tri_ids.size());
            }
            adj.edge_tri_ids.push_back(it->t);
        }
    }
    // Closing offset, so edge_offsets has one more entry than edge_keys and edge_tris works for
    // the last edge.
    adj.edge_offsets.push_back(adj.edge_tri_ids.size());
    return adj;
}

std::size_t find_edge(const Adjacency& adj, EdgeKey key) {
    auto it = std::lower_bound(adj.edge_keys.begin(), adj.edge_keys.end(), key);
    if (it == adj.edge_keys.end() || *it != key) return NONE;
    return static_cast<std::size_t>(it - adj.edge_keys.begin());
}

std::vector<char> boundary_flags(const Adjacency& adj) {
    // The vertex count comes from vert_offsets; a default Adjacency with empty offsets yields no
    // flags.
    std::vector<char> flags(adj.vert_offsets.empty() ? 0 : adj.vert_offsets.size() - 1, 0);
    for (std::size_t e = 0; e < edge_count(adj); ++e) {
        // An edge whose only triangle repeats a corner lists that triangle twice, so it has size 2
        // and is not a boundary edge here.
        if (edge_tris(adj, e).size() == 1) {
            flags[adj.edge_keys[e].a] = 1;
            flags[adj.edge_keys[e].b] = 1;
        }
    }
    return flags;
}

std::vector<std::size_t> find_boundary_verts(const Adjacency& adj) {
    const std::vector<char> flags = boundary_flags(adj);
    std::vector<std::size_t> out;
    for (std::size_t v = 0; v < flags.size(); ++v)
        if (flags[v]) out.push_back(v);
    return out;
}

double tri_quality(const Vec3& pa, const Vec3& pb, const Vec3& pc) {
    const Vec3 ab = sub(pb, pa), bc = sub(pc, pb), ca = sub(pa, pc);
    const double s = dot(ab, ab) + dot(bc, bc) + dot(ca, ca);
    // Guards the division when all three points coincide or nearly so.
    if (s < 1e-30) return 0.0;
    // 2*sqrt(3): |cross| is twice the area.
    return norm(cross(ab, sub(pc, pa))) * 3.4641016151377544 / s;
}

double tri_quality(const std::vector<Vec3>& vertices, const Tri& t) {
    for (std::size_t c : t) {
        if (c >= vertices.size()) {
            throw IndexError("triangle has vertex index " + std::to_string(c) +
                             ", but there are only " + std::to_string(vertices.size()) +
                             " vertices");
        }
    }
    return tri_quality(vertices[t[0]], vertices[t[1]], vertices[t[2]]);
}

std::vector<EdgeLength> edges_by_length(const std::vector<Vec3>& V, const Adjacency& adj) {
    std::vector<EdgeLength> out(edge_count(adj));
    for (std::size_t e = 0; e < out.size(); ++e) out[e] = {distance(V[adj.edge_keys[e].a], V[adj.edge_keys[e].b]), e};
    std::stable_sort(out.begin(), out.end(), [](const EdgeLength& x, const EdgeLength& y) {
        // NaN sorts after every number; two NaNs compare equivalent, so the stable sort keeps them
        // in edge order.
        return x.length < y.length || (!std::isnan(x.length) && std::isnan(y.length));
    });
    return out;
}

std::size_t find_representative(std::vector<std::size_t>& merged_into, std::size_t v) {
    // The first loop finds the root; the second repoints every vertex on the path straight at it,
    // so 5→3→1 becomes 5→1.
    std::size_t r = v;
    while (merged_into[r] != NONE) r = merged_into[r];
    while (merged_into[v] != NONE) {
        const std::size_t next = merged_into[v];
        merged_into[v] = r;
        v = next;
    }
    return r;
}

std::vector<std::vector<std::size_t>> vertex_triangle_sets(const Adjacency& adj, std::size_t n) {
    std::vector<std::vector<std::size_t>> sets(n);
    for (std::size_t v = 0; v < n; ++v) {
        const auto s = vert_tris(adj, v);
        sets[v].assign(s.begin(), s.end());
    }
    return sets;
}

void commit_collapse(std::size_t a, std::size_t b, const std::vector<std::size_t>& shared,
                     const std::vector<std::size_t>& around, std::vector<std::size_t>& merged_into,
                     std::vector<char>& removed, std::vector<std::vector<std::size_t>>& sets) {
    merged_into[b] = a;
    for (std::size_t t : shared) removed[t] = 1;
    std::vector<std::size_t> merged_set;
    merged_set.reserve(around.size());
    // around may include triangles just marked removed in `shared`; they are filtered out here,
    // keeping around's order.
    for (std::size_t t : around)
        if (!removed[t]) merged_set.push_back(t);
    sets[a] = std::move(merged_set);
    // Swapping with an empty vector releases b's storage, not just its contents.
    std::vector<std::size_t>().swap(sets[b]);
}

std::vector<Tri> rebuild_merged(const std::vector<Tri>& tris, const std::vector<char>& removed,
                                std::vector<std::size_t>& merged_into) {
    std::vector<Tri> rebuilt;
    rebuilt.reserve(tris.size());
    for (std::size_t t = 0; t < tris.size(); ++t) {
        if (removed[t]) continue;
        Tri rc;
        for (std::size_t k = 0; k < 3; ++k) rc[k] = find_representative(merged_into, tris[t][k]);
        // Merges can bring two corners together; such triangles are dropped rather than kept
        // degenerate.
        if (rc[0] == rc[1] || rc[1] == rc[2] || rc[0] == rc[2]) continue;
        rebuilt.push_back(rc);
    }
    return rebuilt;
}

}  // namespace tessara::mesh3d
