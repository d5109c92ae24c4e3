#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/error.hpp"
#include "core/mesh3d/adjacency.hpp"
#include "core/mesh3d/optimize.hpp"
#include "fixtures.hpp"

using namespace tessara;
using namespace tessara::mesh3d;
using namespace mesh3d_test;

namespace {

bool has_edge(const std::vector<Vec3>& V, const std::vector<Tri>& T, std::size_t a, std::size_t b) {
    return find_edge(build_adjacency(V.size(), T), edge_key(a, b)) != NONE;
}

// A regular tetrahedron, outward windings.
Surface tetrahedron() {
    Surface s;
    s.V = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
    s.T = {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};
    return s;
}

}  // namespace

// Whole-operation guarantees on graph surfaces z = f(x, y): every output
// triangle still faces +z (nothing folded), the output is free of repeated
// corners and duplicate vertex sets, and the protected block keeps its
// indices and positions.
TEST(OptimizeMesh3D, GuaranteesOnFlatAndGentlyCurvedSurfaces) {
    struct Case {
        const char* name;
        double bump;
        double h_min, h_max;  // targets vary linearly with x between these
        double ratio;
        std::size_t extra_protected;  // interior vertices protected beyond the ring
        int growth;                   // +1 more triangles expected, -1 fewer
    } cases[] = {
        {"flat, fine target", 0.0, 0.04, 0.04, 0.3, 0, +1},
        {"flat, coarse target, eager collapses", 0.0, 0.4, 0.4, 1.0, 0, -1},
        {"flat, 4x varying target", 0.0, 0.05, 0.2, 0.6, 3, 0},
        {"dome, coarse target", 0.25, 0.35, 0.35, 0.9, 2, -1},
        {"dome, 4x varying target", 0.25, 0.05, 0.2, 0.5, 0, 0},
    };
    for (const Case& c : cases) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            const Surface s = grid(9, 8, 0.3, seed, c.bump);
            Mesh3DOptInput in{s.V, s.T, {}, s.ring + c.extra_protected, 4, c.ratio};
            for (const Vec3& p : s.V) in.target_h.push_back(c.h_min + (c.h_max - c.h_min) * p.x);
            const Mesh3DResult out = optimize_mesh_3d(in);
            ASSERT_TRUE(well_formed(out.vertices, out.triangles));
            for (const Tri& t : out.triangles) EXPECT_GT(normal_z(out.vertices, t), 0.0);
            ASSERT_GE(out.vertices.size(), in.num_boundary_vertices);
            for (std::size_t v = 0; v < in.num_boundary_vertices; ++v) EXPECT_EQ(out.vertices[v], s.V[v]);
            if (c.growth > 0) {
                EXPECT_GT(out.triangles.size(), s.T.size());
            }
            if (c.growth < 0) {
                EXPECT_LT(out.triangles.size(), s.T.size() / 2);
            }
            // Every vertex is used after compaction.
            std::vector<char> used(out.vertices.size(), 0);
            for (const Tri& t : out.triangles)
                for (std::size_t v : t) used[v] = 1;
            EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0);
        }
    }
}

TEST(OptimizeMesh3D, ReturnsInputUnchangedWhenThereIsNothingToDo) {
    const Surface g = grid(3, 3, 0.2, 7, 0.0);
    std::vector<Vec3> with_unused = g.V;
    with_unused.push_back({9, 9, 9});
    struct Case {
        const char* name;
        std::vector<Tri> tris;
        std::size_t passes;
    } cases[] = {
        {"three triangles", {g.T.begin(), g.T.begin() + 3}, 3},
        {"no passes", g.T, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mesh3DOptInput in{with_unused, c.tris, std::vector<double>(with_unused.size(), 0.01), 0,
                                c.passes, 0.3};
        const Mesh3DResult out = optimize_mesh_3d(in);
        EXPECT_EQ(out.vertices, in.vertices);
        EXPECT_EQ(out.triangles, in.triangles);
    }
}

TEST(OptimizeMesh3D, RejectsBadInput) {
    const Surface g = grid(2, 2, 0.0, 1, 0.0);
    try {
        optimize_mesh_3d({g.V, g.T, std::vector<double>(g.V.size() - 1, 1.0), 0, 3, 0.3});
        FAIL();
    } catch (const MesherError& e) {
        EXPECT_EQ(e.message(), "target_h length (8) must match vertices length (9)");
    }
    std::vector<Tri> bad = g.T;
    bad.back()[1] = 9;
    // Also with too few triangles to optimise: a bad index is never returned as success.
    for (std::size_t n : {bad.size(), std::size_t{1}}) {
        std::vector<Tri> tris(bad.end() - static_cast<std::ptrdiff_t>(n), bad.end());
        EXPECT_THROW(optimize_mesh_3d({g.V, tris, std::vector<double>(g.V.size(), 1.0), 0, 3, 0.3}),
                     IndexError);
        EXPECT_THROW(collapse_periodic_mesh_3d({g.V, tris, 3, 0.7}), IndexError);
    }
}

TEST(SplitPhase, AtMostTwentySplitsPerPassAndChildrenReplaceTheirParents) {
    Surface s = grid(8, 8, 0.2, 3, 0.1);
    std::vector<double> H(s.V.size(), 0.01);
    const std::size_t nv = s.V.size(), nt = s.T.size();
    EXPECT_EQ(split_phase(s.V, s.T, H, s.ring), 20u);
    EXPECT_EQ(s.V.size(), nv + 20);
    EXPECT_EQ(s.T.size(), nt + 40);
    ASSERT_TRUE(well_formed(s.V, s.T));
    for (const Tri& t : s.T) EXPECT_GT(normal_z(s.V, t), 0.0);
    for (std::size_t v = nv; v < s.V.size(); ++v) EXPECT_EQ(H[v], 0.01);
}

TEST(SplitPhase, NeverSplitsAnEdgeAtAProtectedVertex) {
    // 3x3 cells: ring 0..11, interior 12..15 (a 2x2 block).
    struct Case {
        std::size_t nb;
        bool splits;
    } cases[] = {{12, true}, {13, true}, {15, false}, {16, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nb);
        Surface s = grid(3, 3, 0.0, 5, 0.0);
        std::vector<double> H(s.V.size(), 0.01);  // every edge is far too long
        const std::vector<Vec3> before = s.V;
        const std::size_t n = split_phase(s.V, s.T, H, c.nb);
        EXPECT_EQ(n > 0, c.splits);
        // Each new vertex is the midpoint of two earlier free interior vertices.
        for (std::size_t m = before.size(); m < s.V.size(); ++m) {
            bool found = false;
            for (std::size_t i = c.nb; i < m; ++i)
                for (std::size_t j = i + 1; j < m; ++j) found |= midpoint(s.V[i], s.V[j]) == s.V[m];
            EXPECT_TRUE(found) << m;
        }
    }
}

TEST(CollapsePhase, RefusesDuplicatesOnAClosedTetrahedron) {
    // Every collapse would turn the two surviving faces into one triangle;
    // only the duplicate-key test stands in the way.
    Surface s = tetrahedron();
    std::vector<double> H(4, 100.0);
    const Surface before = s;
    EXPECT_EQ(collapse_phase(s.V, s.T, H, 0, 1.0), 0u);
    EXPECT_EQ(s.T, before.T);
    EXPECT_EQ(s.V, before.V);
}

// Regression: a triangle that held b folds once b is replaced by a, whether a
// sits at its old place or at the midpoint; comparing those two positions
// alone lets it through.
TEST(CollapsePhase, RefusesAFoldRelativeToTheTriangleBeforeTheCollapse) {
    // 0..8 protected ring; a = 9 at (0,0), b = 10 at (1,0). Line p-x passes
    // between b and the midpoint, so (b, x, p) flips once b moves onto a.
    const std::size_t p = 0, x = 1, z = 2, y = 3, q = 4, r = 5, u1 = 6, u2 = 7, u3 = 8, a = 9, b = 10;
    std::vector<Vec3> V{{0.85, 0.4, 0}, {0.95, 0.8, 0}, {0.5, 0.7, 0}, {0.7, -0.8, 0}, {1.5, -0.9, 0},
                        {2, 0.2, 0},    {0, 1.5, 0},    {-1, 0, 0},    {0, -1.5, 0},  {0, 0, 0},
                        {1, 0, 0}};
    std::vector<Tri> T{{b, x, p},  {b, p, a},   {b, a, y},   {b, y, q},   {b, q, r},   {b, r, x},
                       {p, x, z},  {a, p, z},   {a, z, u1},  {a, u1, u2}, {a, u2, u3}, {a, u3, y}};
    for (const Tri& t : T) ASSERT_GT(normal_z(V, t), 0.0);
    std::vector<double> H(V.size(), 10.0);
    const std::vector<Vec3> V0 = V;
    const std::vector<Tri> T0 = T;
    EXPECT_EQ(collapse_phase(V, T, H, 9, 0.3), 0u);
    EXPECT_EQ(V, V0);
    EXPECT_EQ(T, T0);
    EXPECT_EQ(H, std::vector<double>(V.size(), 10.0));
}

TEST(CollapsePhase, AProtectedVertexKeepsATriangle) {
    // Vertex 0 (protected) lies only on the pillow (0,5,6),(0,6,5); collapsing
    // 5-6 would orphan it, and compaction would shift every later vertex.
    Surface s = tetrahedron();
    for (Vec3& p : s.V) p.x += 10;
    for (Tri& t : s.T)
        for (std::size_t& v : t) v += 1;
    s.V.insert(s.V.begin(), Vec3{0, 0, 1});
    s.V.push_back({0, 0, 0});
    s.V.push_back({0.01, 0, 0});
    s.T.push_back({0, 5, 6});
    s.T.push_back({0, 6, 5});
    const Mesh3DResult out = optimize_mesh_3d({s.V, s.T, std::vector<double>(s.V.size(), 1.0), 1, 3, 0.3});
    ASSERT_FALSE(out.vertices.empty());
    EXPECT_EQ(out.vertices[0], s.V[0]);
    EXPECT_TRUE(std::any_of(out.triangles.begin(), out.triangles.end(),
                            [](const Tri& t) { return t[0] == 0 || t[1] == 0 || t[2] == 0; }));
}

TEST(Compact, DropsUnusedVerticesKeepingOrder) {
    std::vector<Vec3> V{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
    std::vector<double> H{0, 1, 2, 3, 4};
    std::vector<Tri> T{{1, 4, 3}, {3, 4, 1}};
    ASSERT_TRUE(compact(V, T, &H));
    EXPECT_EQ(V, (std::vector<Vec3>{{1, 0, 0}, {3, 0, 0}, {4, 0, 0}}));
    EXPECT_EQ(H, (std::vector<double>{1, 3, 4}));
    EXPECT_EQ(T, (std::vector<Tri>{{0, 2, 1}, {1, 2, 0}}));
    std::vector<Tri> none;
    EXPECT_FALSE(compact(V, none, &H));
    EXPECT_EQ(V.size(), 3u);
}

TEST(SwapPhase, FlipsOnlyEdgesThePairRuleAllows) {
    // Flat quad 0-2-1-3 with long diagonal 0-1; c = 2 below, d = 3 above.
    const std::vector<Vec3> V{{0, 0, 0}, {4, 0, 0}, {2, -1, 0}, {2, 1, 0}, {0, 3, 0}, {4, 3, 0}};
    const std::vector<Tri> ring_of_d{{0, 3, 4}, {3, 5, 4}, {1, 5, 3}};
    auto with_ring = [&](std::vector<Tri> t) {
        t.insert(t.end(), ring_of_d.begin(), ring_of_d.end());
        return t;
    };
    struct Case {
        const char* name;
        std::vector<Vec3> V;
        std::vector<Tri> T;
        std::size_t a, b;
        bool swapped;
    } cases[] = {
        {"lower triangle runs from the larger endpoint", V, with_ring({{1, 0, 2}, {0, 1, 3}}), 0, 1, true},
        {"lower triangle runs from the smaller endpoint", V, with_ring({{0, 1, 3}, {1, 0, 2}}), 0, 1, false},
        {"both opposite vertices on open edges", V, {{1, 0, 2}, {0, 1, 3}}, 0, 1, false},
        // Flattened closed tetrahedron: the better pair would repeat faces
        // that exist already.
        {"new edge already exists",
         {{0, 0, 0}, {4, 0, 0}, {2, -1, 0.2}, {2, 1, 0.2}},
         {{1, 0, 2}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}},
         0, 1, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Tri> before = c.T;
        swap_phase(c.V, c.T);
        EXPECT_EQ(c.T.size(), before.size());
        EXPECT_NE(has_edge(c.V, c.T, c.a, c.b), c.swapped);
        if (c.swapped) {
            EXPECT_TRUE(has_edge(c.V, c.T, 2, 3));
        }
        for (std::size_t t = 0; t < c.T.size(); ++t)
            EXPECT_GT(dot(tri_normal(c.V[c.T[t][0]], c.V[c.T[t][1]], c.V[c.T[t][2]]),
                          tri_normal(c.V[before[t][0]], c.V[before[t][1]], c.V[before[t][2]])),
                      0.0);
        EXPECT_TRUE(well_formed(c.V, c.T));
    }
}

TEST(SmoothPhase, MovesOnlyFreeVerticesThatCannotFold) {
    const std::vector<Vec3>& square = kSquareRing;
    const std::vector<Vec3>& dart = kDartRing;
    struct Case {
        const char* name;
        Surface s;
        std::size_t nb;
        Vec3 expected;
    } cases[] = {
        {"free centre moves to the centroid", fan({0.3, 0.1, 0.2}, square), 0, {0, 0, 0}},
        {"symmetric centre stays", fan({0, 0, 0}, square), 0, {0, 0, 0}},
        {"protected centre stays", fan({0.3, 0.1, 0.2}, square), 1, {0.3, 0.1, 0.2}},
        {"move would fold a triangle", fan({0, 0, 0}, dart), 0, {0, 0, 0}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Vec3> before = c.s.V;
        smooth_phase(c.s.V, c.s.T, c.nb);
        EXPECT_EQ(c.s.V[0], c.expected);
        // The ring lies on open edges and never moves.
        EXPECT_TRUE(std::equal(before.begin() + 1, before.end(), c.s.V.begin() + 1));
    }
}

// Regression: collapses later in a pass must see the triangles that reached
// their end points through earlier merges; with stale per-vertex sets these
// sweeps fold triangles and create duplicates (e.g. seeds 14, 19, 51).
TEST(CollapsePhase, KeepsTriangleSetsCurrentThroughMerges) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        for (std::size_t nx : {3, 4, 5, 6}) {
            for (double ratio : {0.6, 1.0, 1.5}) {
                Surface s = grid(nx, nx, 0.45, seed, 0.0);
                if (std::any_of(s.T.begin(), s.T.end(), [&](const Tri& t) { return normal_z(s.V, t) <= 0; }))
                    continue;  // heavy jitter folded the input itself
                std::vector<double> H(s.V.size());
                std::mt19937 rng(seed);
                for (double& h : H) h = 0.3 + 0.5 * double(rng() % 1000) / 1000.0;
                collapse_phase(s.V, s.T, H, 0, ratio);
                SCOPED_TRACE("seed " + std::to_string(seed) + ", nx " + std::to_string(nx) +
                             ", ratio " + std::to_string(ratio));
                ASSERT_TRUE(well_formed(s.V, s.T));
                for (const Tri& t : s.T) ASSERT_GT(normal_z(s.V, t), 0.0);
            }
        }
    }
}
