// Collapse-only optimiser for periodic surfaces: per pass, edges shorter than
// collapse_ratio x the median edge length collapse shortest first onto the
// end point with the smaller index, which keeps its position (so a seam
// stays exactly on the surface). A collapse must satisfy the link condition
// (Dey et al., "Topology preserving edge contraction", 1999: the common
// neighbours of the end points are exactly the apexes of the triangles on the
// edge) and leave no edge in more than two triangles; every changed
// triangle must keep its orientation, against its state before the collapse
// and at the start of the pass (several collapses in one pass could turn a
// triangle step by step) and against the input surface's normal at each of
// its corners and at its centre (so drift over passes cannot turn it over
// either), and must not become a sliver. Vertices on open or non-manifold edges are never
// touched.
#include <algorithm>
#include <cmath>

#include "core/mesh3d/adjacency.hpp"
#include "core/mesh3d/optimize.hpp"
#include "core/mesh3d/surface_reference.hpp"

namespace tessara::mesh3d {

namespace {

// |n| / L^2 below this (n the unnormalised normal, L the longest edge) is a sliver.
constexpr double kMinAspect = 0.02;

// Area-weighted vertex normals of the input surface (zero where the
// surrounding windings cancel, which then refuses every change there).
std::vector<Vec3> vertex_normals(const std::vector<Vec3>& V, const std::vector<Tri>& T) {
    std::vector<Vec3> N(V.size(), Vec3{0, 0, 0});
    for (const Tri& t : T) {
        const Vec3 n = tri_normal(V[t[0]], V[t[1]], V[t[2]]);
        for (std::size_t k = 0; k < 3; ++k)
            if (k == 0 || (k == 1 && t[1] != t[0]) || (k == 2 && t[2] != t[0] && t[2] != t[1]))
                N[t[k]] = add(N[t[k]], n);
    }
    return N;
}

// One pass; returns the number of collapses (0 leaves V, T and N untouched).
std::size_t periodic_pass(std::vector<Vec3>& V, std::vector<Tri>& T, std::vector<Vec3>& N,
                          const SurfaceReference& ref, double collapse_ratio) {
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
    std::vector<std::size_t> around, shared;
    std::vector<Tri> new_keys, around_rc;
    std::size_t collapses = 0;

    for (std::size_t ci = 0; ci < cands.size(); ++ci) {
        if (!(cands[ci].length <= threshold)) break;
        const EdgeKey key = adj.edge_keys[cands[ci].edge];
        const std::size_t a = find_representative(merged, key.a);
        const std::size_t b = find_representative(merged, key.b);
        if (a == b || prot[a] || prot[b]) continue;

        around.clear();
        around_rc.clear();
        shared.clear();
        new_keys.clear();
        for (const std::size_t* s : {&a, &b}) {
            for (std::size_t t : sets[*s]) {
                if (removed[t] || stamp[t] == ci) continue;
                stamp[t] = ci;
                around.push_back(t);
                Tri rc;
                for (std::size_t k = 0; k < 3; ++k) rc[k] = find_representative(merged, T[t][k]);
                around_rc.push_back(rc);
            }
        }
        if (!collapse_keeps_topology(a, b, around_rc)) continue;

        bool ok = true;
        for (std::size_t i = 0; i < around.size() && ok; ++i) {
            const Tri& rc = around_rc[i];
            const bool has_a = rc[0] == a || rc[1] == a || rc[2] == a;
            const bool has_b = rc[0] == b || rc[1] == b || rc[2] == b;
            if (has_a && has_b) {
                shared.push_back(around[i]);
                continue;
            }
            Tri nc = rc;
            for (std::size_t& c : nc)
                if (c == b) c = a;
            if (nc[0] == nc[1] || nc[1] == nc[2] || nc[0] == nc[2]) {
                ok = false;
                break;
            }
            const Tri& t0 = T[around[i]];
            const Vec3 n_start = tri_normal(V[t0[0]], V[t0[1]], V[t0[2]]);
            const Vec3 n_old = tri_normal(V[rc[0]], V[rc[1]], V[rc[2]]);
            const Vec3 n_new = tri_normal(V[nc[0]], V[nc[1]], V[nc[2]]);
            const double longest = std::max({distance(V[nc[0]], V[nc[1]]),
                                             distance(V[nc[1]], V[nc[2]]),
                                             distance(V[nc[2]], V[nc[0]])});
            const double area2 = norm(n_new);
            if (!(dot(n_old, n_new) > 0.0) || !(dot(n_start, n_new) > 0.0) ||
                !(dot(N[nc[0]], n_new) > 0.0) || !(dot(N[nc[1]], n_new) > 0.0) ||
                !(dot(N[nc[2]], n_new) > 0.0) || !(longest > 0.0) || !(area2 > 0.0) ||
                !(area2 / (longest * longest) >= kMinAspect)) {
                ok = false;
                break;
            }
            // A large new triangle can face away from the surface in its
            // middle while agreeing with it at its corners.
            const Vec3 centre = scale(add(V[nc[0]], add(V[nc[1]], V[nc[2]])), 1.0 / 3.0);
            std::size_t ref_tri = NONE;
            project_to_surface(ref, centre, &ref_tri);
            if (ref_tri != NONE && !(dot(ref.unit_normals[ref_tri], n_new) > 0.0)) {
                ok = false;
                break;
            }
            std::sort(nc.begin(), nc.end());
            new_keys.push_back(nc);
        }
        if (!ok) continue;
        // Any existing triangle with a changed triangle's key holds a and is
        // therefore among the changed ones.
        std::sort(new_keys.begin(), new_keys.end());
        if (std::adjacent_find(new_keys.begin(), new_keys.end()) != new_keys.end()) continue;

        commit_collapse(a, b, shared, around, merged, removed, sets);
        ++collapses;
    }
    if (collapses == 0) return 0;

    T = rebuild_merged(T, removed, merged);
    std::vector<char> used(n, 0);
    for (const Tri& t : T)
        for (std::size_t c : t) used[c] = 1;
    std::size_t next = 0;
    for (std::size_t v = 0; v < n; ++v)
        if (used[v]) N[next++] = N[v];
    N.resize(next);
    if (!compact(V, T, nullptr)) V.clear();
    return collapses;
}

}  // namespace

Mesh3DResult collapse_periodic_mesh_3d(const CollapsePeriodicInput& input) {
    check_triangle_indices(input.vertices.size(), input.triangles);
    Mesh3DResult out{input.vertices, input.triangles};
    if (out.triangles.size() <= 3 || input.passes == 0) return out;
    std::vector<Vec3> normals = vertex_normals(out.vertices, out.triangles);
    const SurfaceReference ref = build_surface_reference(out.vertices, out.triangles);
    for (std::size_t pass = 0; pass < input.passes; ++pass) {
        if (out.triangles.size() < 4) break;
        if (periodic_pass(out.vertices, out.triangles, normals, ref, input.collapse_ratio) == 0) break;
    }
    return out;
}

}  // namespace tessara::mesh3d
