// Collapse-only optimiser for periodic surfaces: per pass, edges shorter than
// collapse_ratio x the median edge length collapse shortest first onto the
// end point with the smaller index, which keeps its position (so a seam
// stays exactly on the surface). A collapse must satisfy the link condition
// (Dey et al., "Topology preserving edge contraction", 1999: the common
// neighbours of the end points are exactly the apexes of the triangles on the
// edge), keep every changed triangle's orientation and leave no sliver.
// Vertices on open or non-manifold edges are never touched.
#include <algorithm>
#include <cmath>

#include "core/mesh3d/adjacency.hpp"
#include "core/mesh3d/optimize.hpp"

namespace tessara::mesh3d {

namespace {

// |n| / L^2 below this (n the unnormalised normal, L the longest edge) is a sliver.
constexpr double kMinAspect = 0.02;

void sort_unique(std::vector<std::size_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// One pass; returns the number of collapses (0 leaves V and T untouched).
std::size_t periodic_pass(std::vector<Vec3>& V, std::vector<Tri>& T, double collapse_ratio) {
    const std::size_t n = V.size();
    const Adjacency adj = build_adjacency(n, T);
    if (edge_count(adj) == 0) return 0;

    const std::vector<EdgeLength> cands = edges_by_length(V, adj);
    const double threshold = collapse_ratio * cands[cands.size() / 2].length;

    // Both ends of every edge not used by exactly two triangles.
    std::vector<char> prot(n, 0);
    for (std::size_t e = 0; e < edge_count(adj); ++e) {
        if (edge_tris(adj, e).size() != 2) {
            prot[adj.edge_keys[e].a] = 1;
            prot[adj.edge_keys[e].b] = 1;
        }
    }

    std::vector<std::size_t> merged(n, NONE);
    std::vector<char> removed(T.size(), 0);
    // Kept current through merges: every live triangle whose representative
    // corners hold v is in sets[v] for each surviving v.
    std::vector<std::vector<std::size_t>> sets = vertex_triangle_sets(adj, n);
    std::vector<std::size_t> stamp(T.size(), NONE);
    std::vector<std::size_t> around, shared, na, nbv, common, opposite;
    std::vector<Tri> new_keys;
    std::size_t collapses = 0;

    for (std::size_t ci = 0; ci < cands.size(); ++ci) {
        if (!(cands[ci].length <= threshold)) break;
        const EdgeKey key = adj.edge_keys[cands[ci].edge];
        const std::size_t a = find_representative(merged, key.a);
        const std::size_t b = find_representative(merged, key.b);
        if (a == b || prot[a] || prot[b]) continue;

        around.clear();
        shared.clear();
        na.clear();
        nbv.clear();
        opposite.clear();
        new_keys.clear();
        for (const std::size_t* s : {&a, &b}) {
            for (std::size_t t : sets[*s]) {
                if (removed[t]) continue;
                Tri rc;
                for (std::size_t k = 0; k < 3; ++k) rc[k] = find_representative(merged, T[t][k]);
                for (std::size_t c : rc)
                    if (c != a && c != b) (*s == a ? na : nbv).push_back(c);
                if (stamp[t] == ci) continue;
                stamp[t] = ci;
                around.push_back(t);
            }
        }
        sort_unique(na);
        sort_unique(nbv);
        common.clear();
        std::set_intersection(na.begin(), na.end(), nbv.begin(), nbv.end(),
                              std::back_inserter(common));

        bool ok = true;
        for (std::size_t t : around) {
            Tri rc;
            for (std::size_t k = 0; k < 3; ++k) rc[k] = find_representative(merged, T[t][k]);
            const bool has_a = rc[0] == a || rc[1] == a || rc[2] == a;
            const bool has_b = rc[0] == b || rc[1] == b || rc[2] == b;
            if (has_a && has_b) {
                shared.push_back(t);
                for (std::size_t c : rc)
                    if (c != a && c != b) opposite.push_back(c);
                continue;
            }
            Tri nc = rc;
            for (std::size_t& c : nc)
                if (c == b) c = a;
            if (nc[0] == nc[1] || nc[1] == nc[2] || nc[0] == nc[2]) {
                ok = false;
                break;
            }
            const Vec3 n_old = tri_normal(V[rc[0]], V[rc[1]], V[rc[2]]);
            const Vec3 n_new = tri_normal(V[nc[0]], V[nc[1]], V[nc[2]]);
            const double longest = std::max({distance(V[nc[0]], V[nc[1]]),
                                             distance(V[nc[1]], V[nc[2]]),
                                             distance(V[nc[2]], V[nc[0]])});
            const double area2 = norm(n_new);
            if (!(dot(n_old, n_new) > 0.0) || !(longest > 0.0) || !(area2 > 0.0) ||
                !(area2 / (longest * longest) >= kMinAspect)) {
                ok = false;
                break;
            }
            std::sort(nc.begin(), nc.end());
            new_keys.push_back(nc);
        }
        if (!ok) continue;
        sort_unique(opposite);
        if (common != opposite) continue;
        // Any existing triangle with a changed triangle's key holds a and is
        // therefore among the changed ones.
        std::sort(new_keys.begin(), new_keys.end());
        if (std::adjacent_find(new_keys.begin(), new_keys.end()) != new_keys.end()) continue;

        commit_collapse(a, b, shared, around, merged, removed, sets);
        ++collapses;
    }
    if (collapses == 0) return 0;

    T = rebuild_merged(T, removed, merged);
    if (!compact(V, T, nullptr)) V.clear();
    return collapses;
}

}  // namespace

Mesh3DResult collapse_periodic_mesh_3d(const CollapsePeriodicInput& input) {
    check_triangle_indices(input.vertices.size(), input.triangles);
    Mesh3DResult out{input.vertices, input.triangles};
    if (out.triangles.size() <= 3) return out;
    for (std::size_t pass = 0; pass < input.passes; ++pass) {
        if (out.triangles.size() < 4) break;
        if (periodic_pass(out.vertices, out.triangles, input.collapse_ratio) == 0) break;
    }
    return out;
}

}  // namespace tessara::mesh3d
