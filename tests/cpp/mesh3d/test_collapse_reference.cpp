// The collapse phases look only at the triangles around the two end points.
// These references transcribe the direct formulation, scanning every live
// triangle for the keys a changed triangle could collide with, and must give
// identical results on small random meshes (manifold grids and arbitrary
// triangle soups with repeated corners and non-manifold edges).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include "core/mesh3d/adjacency.hpp"
#include "core/mesh3d/optimize.hpp"
#include "core/mesh3d/surface_reference.hpp"
#include "fixtures.hpp"

using namespace tessara;
using namespace tessara::mesh3d;
using namespace mesh3d_test;

namespace {

using Key = std::pair<std::size_t, std::size_t>;

// Holds a plain view of the input triangles. The map keeps edges keyed (min,max) in ascending
// order. vt holds each vertex's triangle set, and merged holds each vertex's merge target. Neither
// structure ever drops a dead triangle, so callers filter with their own dead or removed sets.
struct Direct {
    // A triangle with a repeated corner is appended twice under one key: {0,0,4} lands twice under
    // (0,4).
    std::map<Key, std::vector<std::size_t>> edges;  // ascending keys, triangles in order
    std::vector<std::set<std::size_t>> vt;
    std::vector<std::optional<std::size_t>> merged;

    Direct(std::size_t n, const std::vector<Tri>& T) : vt(n), merged(n) {
        for (std::size_t t = 0; t < T.size(); ++t) {
            const auto [a, b, c] = T[t];
            // vt uses sets, so a triangle is recorded once per distinct corner.
            vt[a].insert(t), vt[b].insert(t), vt[c].insert(t);
            for (Key k : {Key{a, b}, Key{b, c}, Key{a, c}})
                edges[{std::min(k.first, k.second), std::max(k.first, k.second)}].push_back(t);
        }
    }
    // Walks merge links to the surviving vertex. Edge keys keep their input endpoints, so every
    // use goes through this.
    std::size_t rep(std::size_t v) const {
        while (merged[v]) v = *merged[v];
        return v;
    }
    Tri reps(const Tri& t) const { return {rep(t[0]), rep(t[1]), rep(t[2])}; }
    // Edges sorted shortest first, ties in key order.
    std::vector<Key> by_length(const std::vector<Vec3>& V) const {
        std::vector<Key> keys;
        for (const auto& [k, _] : edges) keys.push_back(k);
        // Using stable_sort keeps equal lengths in map key order. That fixes the visiting order,
        // which must match the optimiser's for the outputs to agree exactly.
        std::stable_sort(keys.begin(), keys.end(), [&](Key x, Key y) {
            return distance(V[x.first], V[x.second]) < distance(V[y.first], V[y.second]);
        });
        return keys;
    }
};

bool repeats(const Tri& t) { return t[0] == t[1] || t[1] == t[2] || t[0] == t[2]; }

// Link condition, and no edge at the survivor in more than two triangles.
bool keeps_topology(const Direct& d, const std::vector<Tri>& T, const std::set<std::size_t>& around,
                    std::size_t a, std::size_t b) {
    // na and nb gather the vertices sharing a live triangle with a or with b, and opposite gathers
    // the third corners of triangles holding both. uses counts, for each vertex, the triangles
    // holding only one of the two. After the merge those triangles meet on edge a-c, so a count of
    // three would give that edge three triangles.
    std::set<std::size_t> na, nb, common, opposite;
    std::map<std::size_t, int> uses;
    for (std::size_t t : around) {
        const Tri rc = d.reps(T[t]);
        const bool ha = std::count(rc.begin(), rc.end(), a) > 0, hb = std::count(rc.begin(), rc.end(), b) > 0;
        for (std::size_t c : rc) {
            if (c == a || c == b) continue;
            if (ha) na.insert(c);
            if (hb) nb.insert(c);
            if (ha && hb) opposite.insert(c);
            if (!(ha && hb)) ++uses[c];
        }
    }
    for (std::size_t c : na)
        if (nb.count(c)) common.insert(c);
    // Any common neighbour that is not opposite across a shared triangle would pinch the surface
    // into a non-manifold vertex.
    if (common != opposite) return false;
    for (const auto& [c, k] : uses)
        if (k > 2) return false;
    return true;
}

// Makes one greedy sweep, shortest edges first. An edge is skipped if an endpoint is protected
// (index below nb) or on an open edge, or if the edge is longer than ratio times the mean target.
// A collapse moves survivor a to the midpoint, gives it the mean target, merges b into a, and
// kills the triangles holding both. V and H keep their length, and dead or degenerate triangles
// are dropped at the end.
void ref_collapse_phase(std::vector<Vec3>& V, std::vector<Tri>& T, std::vector<double>& H,
                        std::size_t nb, double ratio) {
    Direct d(V.size(), T);
    std::set<std::size_t> B, dead;
    // Open-edge vertices are fixed once from the input and never recomputed after merges.
    for (const auto& [k, ts] : d.edges)
        if (ts.size() == 1) B.insert(k.first), B.insert(k.second);
    for (const Key& k : d.by_length(V)) {
        // The endpoints may have been merged away earlier in the sweep, so a == b means the edge
        // has already vanished.
        const std::size_t a = d.rep(k.first), b = d.rep(k.second);
        if (a == b || a < nb || b < nb || B.count(a) || B.count(b)) continue;
        const double h = (H[a] + H[b]) * 0.5;
        if (distance(V[a], V[b]) > ratio * h) continue;
        // vt[a] gains b's set after each merge, so triangles that reached a through earlier merges
        // are still found here.
        std::set<std::size_t> around;
        for (std::size_t t : d.vt[a])
            if (!dead.count(t)) around.insert(t);
        for (std::size_t t : d.vt[b])
            if (!dead.count(t)) around.insert(t);
        std::set<std::size_t> shared;
        std::set<Tri> keys;
        // Every live triangle outside the neighbourhood seeds the key set. Inserting each moved
        // triangle's key then catches collisions with the rest of the mesh and among the moved
        // triangles themselves.
        for (std::size_t t = 0; t < T.size(); ++t)
            if (!dead.count(t) && !around.count(t)) keys.insert(sorted(d.reps(T[t])));
        const Vec3 m = midpoint(V[a], V[b]);
        bool ok = keeps_topology(d, T, around, a, b);
        for (std::size_t t : around) {
            const Tri rc = d.reps(T[t]);
            const bool ha = std::count(rc.begin(), rc.end(), a) > 0, hb = std::count(rc.begin(), rc.end(), b) > 0;
            if (ha && hb) {
                shared.insert(t);
                continue;
            }
            Tri nc = rc;
            for (auto& c : nc) c = c == b ? a : c;
            // at gives post-collapse positions, with the survivor at the midpoint and every other
            // vertex in place.
            auto at = [&](std::size_t x) { return x == a ? m : V[x]; };
            // A moved triangle is rejected if it repeats a corner, duplicates an existing vertex
            // set, scores quality below 0.05, or reverses its normal relative to its pre-collapse
            // shape, with b still at its old position.
            if (repeats(nc) || !keys.insert(sorted(nc)).second ||
                tri_quality(at(nc[0]), at(nc[1]), at(nc[2])) < 0.05 ||
                dot(tri_normal(V[rc[0]], V[rc[1]], V[rc[2]]), tri_normal(at(nc[0]), at(nc[1]), at(nc[2]))) <= 0)
                ok = false;
            // Keeping every corner within 1.5 times the mean target of the midpoint limits how far
            // the new fan stretches.
            for (std::size_t c : nc)
                if (c != a && distance(V[c], m) > 1.5 * h) ok = false;
        }
        // A protected corner of a dying triangle must still lie on some other live triangle.
        // Otherwise it would be left without a triangle, and compaction would renumber the
        // protected block.
        for (std::size_t t : shared)
            for (std::size_t c : d.reps(T[t])) {
                if (c == a || c == b || c >= nb) continue;
                bool keeps = false;
                for (std::size_t u = 0; u < T.size(); ++u) {
                    const Tri ru = d.reps(T[u]);
                    keeps |= !dead.count(u) && !shared.count(u) && std::count(ru.begin(), ru.end(), c) > 0;
                }
                ok = ok && keeps;
            }
        if (!ok) continue;
        // h was taken from the pre-collapse targets, so H[a] becomes the mean of the two ends.
        V[a] = m, H[a] = h, d.merged[b] = a;
        dead.insert(shared.begin(), shared.end());
        d.vt[a].insert(d.vt[b].begin(), d.vt[b].end());
    }
    // Output triangles are rewritten to representatives, and those that collapsed to a repeated
    // corner are discarded.
    std::vector<Tri> out;
    for (std::size_t t = 0; t < T.size(); ++t)
        if (!dead.count(t) && !repeats(d.reps(T[t]))) out.push_back(d.reps(T[t]));
    T = out;
}

// Runs up to in.passes rounds. Each round rebuilds the edge view from the current mesh and
// collapses edges no longer than collapse_ratio times the median length. Survivor a stays where it
// is, and b merges into it. Each round ends with compaction, which renumbers vertices and their
// normals in original order. The loop stops early when a round collapses nothing or fewer than 4
// triangles remain.
Mesh3DResult ref_collapse_periodic(const CollapsePeriodicInput& in) {
    std::vector<Vec3> V = in.vertices;
    std::vector<Tri> T = in.triangles;
    // With three or fewer triangles, or no passes, the input is returned as it stands.
    if (T.size() <= 3 || in.passes == 0) return {V, T};
    // Input vertex normals: the sum of the unnormalised normals around each vertex.
    std::vector<Vec3> N(V.size());
    for (const Tri& t : T) {
        const Vec3 n = tri_normal(V[t[0]], V[t[1]], V[t[2]]);
        // The corner set is deduplicated, so a triangle with a repeated corner adds its normal
        // once per distinct vertex.
        for (std::size_t c : std::set<std::size_t>(t.begin(), t.end())) N[c] = add(N[c], n);
    }
    // The reference surface is built once from the input and shared by every pass, so facing is
    // always judged against the original surface.
    const SurfaceReference ref = build_surface_reference(V, T);
    for (std::size_t pass = 0; pass < in.passes && T.size() >= 4; ++pass) {
        Direct d(V.size(), T);
        if (d.edges.empty()) break;
        const std::vector<Key> cands = d.by_length(V);
        auto len = [&](Key k) { return distance(V[k.first], V[k.second]); };
        // cands ascends by length, so index size/2 is the median. With 7 edges that is index 3,
        // the fourth shortest.
        const double threshold = in.collapse_ratio * len(cands[cands.size() / 2]);
        std::set<std::size_t> prot, removed;
        for (const auto& [k, ts] : d.edges)
            if (ts.size() != 2) prot.insert(k.first), prot.insert(k.second);
        bool any = false;
        for (const Key& k : cands) {
            // Edges are sorted ascending, so the first one over the threshold ends the scan.
            if (len(k) > threshold) break;
            const std::size_t a = d.rep(k.first), b = d.rep(k.second);
            if (a == b || prot.count(a) || prot.count(b)) continue;
            auto nbrs = [&](std::size_t v) {
                std::set<std::size_t> s;
                for (std::size_t t : d.vt[v])
                    if (!removed.count(t))
                        for (std::size_t c : d.reps(T[t]))
                            if (c != a && c != b) s.insert(c);
                return s;
            };
            // Both neighbour sets exclude a and b themselves, so the comparison with opposite
            // looks only at third vertices.
            std::set<std::size_t> na = nbrs(a), nbv = nbrs(b), common, opposite, shared, modified;
            for (std::size_t c : na)
                if (nbv.count(c)) common.insert(c);
            std::set<std::size_t> uni(d.vt[a].begin(), d.vt[a].end());
            uni.insert(d.vt[b].begin(), d.vt[b].end());
            for (std::size_t t : uni) {
                if (removed.count(t)) continue;
                const Tri rc = d.reps(T[t]);
                const bool ha = std::count(rc.begin(), rc.end(), a) > 0, hb = std::count(rc.begin(), rc.end(), b) > 0;
                if (ha && hb) {
                    shared.insert(t);
                    for (std::size_t c : rc)
                        if (c != a && c != b) opposite.insert(c);
                } else if (ha || hb) {
                    modified.insert(t);
                }
            }
            if (common != opposite) continue;
            {
                std::set<std::size_t> live;
                for (std::size_t t : uni)
                    if (!removed.count(t)) live.insert(t);
                // This adds the triangle-count limit on the merged edges to the plain link test
                // above.
                if (!keeps_topology(d, T, live, a, b)) continue;
            }
            std::set<Tri> keys;
            for (std::size_t t = 0; t < T.size(); ++t)
                if (!removed.count(t) && !shared.count(t) && !modified.count(t)) keys.insert(sorted(d.reps(T[t])));
            bool ok = true;
            for (std::size_t t : modified) {
                const Tri rc = d.reps(T[t]);
                Tri nc = rc;
                for (auto& c : nc) c = c == b ? a : c;
                if (repeats(nc) || !keys.insert(sorted(nc)).second) {
                    ok = false;
                    continue;
                }
                // n_old uses current corners with b not yet replaced. n_start uses the triangle's
                // indices from the start of the round. Positions do not move in this phase, so
                // n_start is the triangle's shape before any merge this round.
                const Vec3 n_old = tri_normal(V[rc[0]], V[rc[1]], V[rc[2]]);
                const Vec3 n_start = tri_normal(V[T[t][0]], V[T[t][1]], V[T[t][2]]);
                const Vec3 n_new = tri_normal(V[nc[0]], V[nc[1]], V[nc[2]]);
                // Each corner's input vertex normal, carried through compaction, must agree with
                // the new facing.
                for (std::size_t c : nc)
                    if (dot(N[c], n_new) <= 0) ok = false;
                // The input surface's facing at the new triangle's centre.
                std::size_t facet = NONE;
                // The new triangle's centroid is projected onto the input surface. When a facet is
                // found, its unit normal must agree with the new normal.
                project_to_surface(ref, scale(add(V[nc[0]], add(V[nc[1]], V[nc[2]])), 1.0 / 3.0), &facet);
                if (facet != NONE && dot(ref.unit_normals[facet], n_new) <= 0) ok = false;
                if (dot(n_start, n_new) <= 0) ok = false;
                const double L = std::max({distance(V[nc[0]], V[nc[1]]), distance(V[nc[1]], V[nc[2]]),
                                           distance(V[nc[2]], V[nc[0]])});
                // Slivers are rejected: the unnormalised normal's length must be at least 0.02
                // times the square of the longest edge.
                if (dot(n_old, n_new) <= 0 || L <= 0 || norm(n_new) <= 0 || norm(n_new) / (L * L) < 0.02)
                    ok = false;
            }
            if (!ok) continue;
            // Unlike collapse_phase, the survivor keeps its position, and no target values are
            // involved.
            d.merged[b] = a;
            removed.insert(shared.begin(), shared.end());
            d.vt[a].insert(d.vt[b].begin(), d.vt[b].end());
            any = true;
        }
        if (!any) break;
        std::vector<Tri> out;
        for (std::size_t t = 0; t < T.size(); ++t)
            if (!removed.count(t) && !repeats(d.reps(T[t]))) out.push_back(d.reps(T[t]));
        T = out;
        // remap first marks used vertices with 0, then replaces each mark with the vertex's new
        // index, preserving order. N is compacted in step so that the next round indexes it
        // correctly.
        std::vector<std::size_t> remap(V.size(), NONE);
        for (const Tri& t : T)
            for (std::size_t c : t) remap[c] = 0;
        std::vector<Vec3> nv, nn;
        for (std::size_t v = 0; v < V.size(); ++v)
            if (remap[v] == 0) remap[v] = nv.size(), nv.push_back(V[v]), nn.push_back(N[v]);
        N = nn;
        for (Tri& t : T)
            for (auto& c : t) c = remap[c];
        V = nv;
    }
    return {V, T};
}

// Random triangles over a few jittered points near a wavy sheet: repeated
// corners, duplicates, non-manifold edges and inconsistent windings.
Surface soup(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Surface s;
    const std::size_t n = 6 + rng() % 8;
    for (std::size_t i = 0; i < n; ++i) s.V.push_back({u(rng), u(rng), 0.2 * u(rng)});
    const std::size_t nt = 4 + rng() % 20;
    for (std::size_t i = 0; i < nt; ++i) s.T.push_back({rng() % n, rng() % n, rng() % n});
    return s;
}

std::vector<Surface> corpus(unsigned seed) {
    // For each seed: one soup, and one jittered grid whose size varies with the seed and whose
    // bump alternates between 0 and 0.2.
    std::vector<Surface> out{soup(seed), grid(3 + seed % 4, 3 + seed % 3, 0.4, seed, 0.2 * (seed % 2))};
    // Densely glued: the same sheet twice over shared vertices, reversed.
    Surface g = grid(3, 3, 0.3, seed, 0.1);
    const std::size_t nt = g.T.size();
    // Every second triangle is appended again with reversed winding. This duplicates vertex sets
    // and gives edges three or more triangles.
    for (std::size_t t = 0; t < nt; t += 2) g.T.push_back({g.T[t][0], g.T[t][2], g.T[t][1]});
    out.push_back(g);
    return out;
}

}  // namespace

// Each mesh gets random targets from 0.2 to just under 0.8, 0 to 2 protected vertices and a ratio
// from 0.5 to 1.49. Triangles, positions and targets must then match the reference exactly.
TEST(CollapseReference, OptimiserCollapsePhaseMatchesDirectScan) {
    for (unsigned seed = 1; seed <= 150; ++seed) {
        std::mt19937 rng(seed * 7919u);
        for (const Surface& s : corpus(seed)) {
            std::vector<double> H(s.V.size());
            for (double& h : H) h = 0.2 + 0.6 * double(rng() % 1000) / 1000.0;
            const std::size_t nb = rng() % 3;
            const double ratio = 0.5 + double(rng() % 100) / 100.0;
            std::vector<Vec3> V1 = s.V, V2 = s.V;
            std::vector<Tri> T1 = s.T, T2 = s.T;
            std::vector<double> H1 = H, H2 = H;
            collapse_phase(V1, T1, H1, nb, ratio);
            ref_collapse_phase(V2, T2, H2, nb, ratio);
            SCOPED_TRACE("seed " + std::to_string(seed));
            ASSERT_EQ(T1, T2);
            ASSERT_EQ(V1, V2);
            ASSERT_EQ(H1, H2);
        }
    }
}

// Adds a jittered periodic cylinder with 5 to 10 vertices per ring. It runs 1 to 3 passes with
// ratios from 0.6 to 1.59, and requires exact agreement.
TEST(CollapseReference, PeriodicCollapseMatchesDirectScan) {
    for (unsigned seed = 1; seed <= 150; ++seed) {
        std::mt19937 rng(seed * 104729u);
        std::vector<Surface> cases = corpus(seed);
        Surface c = cylinder(5 + seed % 6, 2 + seed % 4, 0.3 + 0.1 * (seed % 5));
        std::uniform_real_distribution<double> j(-0.05, 0.05);
        for (Vec3& p : c.V) p = {p.x + j(rng), p.y + j(rng), p.z + j(rng)};
        cases.push_back(c);
        for (const Surface& s : cases) {
            const CollapsePeriodicInput in{s.V, s.T, 1 + rng() % 3, 0.6 + double(rng() % 100) / 100.0};
            const Mesh3DResult fast = collapse_periodic_mesh_3d(in);
            const Mesh3DResult ref = ref_collapse_periodic(in);
            SCOPED_TRACE("seed " + std::to_string(seed));
            ASSERT_EQ(fast.triangles, ref.triangles);
            ASSERT_EQ(fast.vertices, ref.vertices);
        }
    }
}
