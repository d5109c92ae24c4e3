#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "core/meshadapt/bds.hpp"
#include "core/meshadapt/ops.hpp"
#include "fixtures.hpp"

using namespace tessara;
using namespace tessara::meshadapt;
using namespace tessara::meshadapt::testing;

namespace {

// Runs an edit that must be refused and checks that no record moved.
void expect_refused(BDSMesh& mesh, const std::function<bool(BDSMesh&)>& edit, const char* what) {
    const BDSMesh before = mesh;
    EXPECT_FALSE(edit(mesh)) << what;
    EXPECT_TRUE(mesh == before) << what << ": a refused edit changed the mesh";
}

double cross(Uv a, Uv b, Uv c) { return (b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u); }

}  // namespace

TEST(Quality, MetricVariantNeverExceedsOneAndPlainIsOneWhenEquilateral) {
    BDSMesh m = BDSMesh::from_triangles({{0, 0}, {1, 0}, {0.5, std::sqrt(3.0) / 2}, {0.5, 0.01}},
                                        {{0, 1, 2}});
    EXPECT_NEAR(triangle_quality(m.vertices, 0, 1, 2, nullptr), 1.0, 1e-12);
    const SizeField id = uniform(1.0);
    EXPECT_LE(triangle_quality(m.vertices, 0, 1, 2, &id), 1.0);
    EXPECT_NEAR(triangle_quality(m.vertices, 0, 1, 2, &id), 1.0, 1e-9);
    // A metric that stretches v by 10 makes the same triangle a sliver.
    const SizeField stretched = uniform(1.0, 1.0, 0.0, 100.0);
    EXPECT_LT(triangle_quality(m.vertices, 0, 1, 2, &stretched), 0.3);
    EXPECT_LT(triangle_quality(m.vertices, 0, 1, 3, &id), 0.05);
    EXPECT_EQ(triangle_quality(m.vertices, 0, 0, 0, &id), 0.0);
    EXPECT_EQ(triangle_quality(m.vertices, 0, 0, 0, nullptr), 0.0);
}

TEST(Split, PlacesVertexAtMetricMidpoint) {
    struct Case {
        const char* name;
        SizeField sf;
        double expect_s;  // along the edge from (0,0) to (1,1)
    } cases[] = {
        {"uniform", uniform(1.0), 0.5},
        {"zero metric", uniform(1.0, 0.0, 0.0, 0.0), 0.5},
        // E = G = 1 + u doubles from one end to the other; equal metric halves
        // solve (1+s)^1.5 = (1 + 2^1.5) / 2.
        {"doubling", field(2, 2, 1, 1, [](double, double) { return 1.0; }, [](double u, double) { return 1 + u; },
                           [](double, double) { return 0.0; }, [](double u, double) { return 1 + u; }),
         std::pow((1 + std::pow(2.0, 1.5)) / 2, 2.0 / 3.0) - 1},
    };
    for (const auto& c : cases) {
        BDSMesh m = grid(1);  // (0,0) (1,0) (0,1) (1,1); diagonal 0-3 is interior
        const std::size_t h = find_half_edge(m, 0, 3);
        const SplitResult res = split_edge_metric(m, h, c.sf);
        ASSERT_TRUE(res.done) << c.name;
        EXPECT_EQ(check_bds_mesh(m), "") << c.name;
        const Uv p = m.vertices[res.vertex].uv;
        EXPECT_NEAR(p.u, c.expect_s, 2e-6) << c.name;
        EXPECT_NEAR(p.v, c.expect_s, 2e-6) << c.name;
        EXPECT_DOUBLE_EQ(m.vertices[res.vertex].xyz.x, p.u) << c.name;
        const double first = arc_length_simpson(c.sf, {0, 0}, p, 1.0);
        const double second = arc_length_simpson(c.sf, p, {1, 1}, 1.0);
        EXPECT_NEAR(first, second, 1e-5 * (first + second) + 1e-12) << c.name;
        EXPECT_EQ(m.to_triangles().triangles.size(), 4u) << c.name;
        EXPECT_FALSE(m.vertices[res.vertex].on_boundary) << c.name;
    }
}

TEST(Split, RefusesBoundaryEdge) {
    BDSMesh m = grid(1);
    const SizeField sf = uniform(1.0);
    expect_refused(m, [&](BDSMesh& x) { return split_edge_metric(x, find_half_edge(x, 0, 1), sf).done; },
                   "boundary split");
}

TEST(Swap, FlipsOnlyForStrictlyBetterConvexQuads) {
    const SizeField sf = uniform(1.0);
    // Thin diagonal 0-2 across a kite: flipping to 1-3 is clearly better.
    BDSMesh kite = BDSMesh::from_triangles({{0, 0}, {2, -0.3}, {4, 0}, {2, 0.3}}, {{0, 1, 2}, {0, 2, 3}});
    ASSERT_TRUE(swap_edge_with_sf(kite, find_half_edge(kite, 2, 0), sf));
    EXPECT_EQ(check_bds_mesh(kite), "");
    EXPECT_NE(find_half_edge(kite, 1, 3), NONE);
    EXPECT_EQ(find_half_edge(kite, 0, 2), NONE);

    struct Case {
        const char* name;
        std::vector<Uv> pts;
        std::vector<Tri> tris;
        bool manifold = true;
    } cases[] = {
        // The square's two diagonals give equal worst quality.
        {"equal quality", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{0, 1, 2}, {0, 2, 3}}},
        {"non-convex dart", {{0, 0}, {3, -0.5}, {2, 0}, {1, 1}}, {{0, 1, 2}, {0, 2, 3}}},
        // Corners 1, 0 and 3 collinear: exactly degenerate quad.
        {"degenerate quad", {{0, 0}, {-1, -1}, {2, 0}, {1, 1}}, {{0, 1, 2}, {0, 2, 3}}},
        // 1-3 already joined by a face elsewhere (a bow-tie at 1 and 3, so
        // this is the only test that refuses).
        {"diagonal exists", {{0, 0}, {2, -0.3}, {4, 0}, {2, 0.3}, {9, 9}},
         {{0, 1, 2}, {0, 2, 3}, {1, 4, 3}}, false},
    };
    for (const auto& c : cases) {
        BDSMesh m = BDSMesh::from_triangles(c.pts, c.tris);
        if (c.manifold) {
            ASSERT_EQ(check_bds_mesh(m), "") << c.name;
        }
        expect_refused(m, [&](BDSMesh& x) { return swap_edge_with_sf(x, find_half_edge(x, 0, 2), sf); }, c.name);
    }
    BDSMesh m = grid(1);
    expect_refused(m, [&](BDSMesh& x) { return swap_edge_with_sf(x, find_half_edge(x, 0, 1), sf); }, "boundary");
}

TEST(Collapse, MergesInteriorVertexIntoNeighbour) {
    BDSMesh m = fan(regular_ring(6));
    ASSERT_TRUE(collapse_edge(m, find_half_edge(m, 0, 1), 0));
    EXPECT_EQ(check_bds_mesh(m), "");
    EXPECT_EQ(m.vertices[0].half_edge, NONE);
    EXPECT_EQ(m.vertices[1].uv, (Uv{1, 0}));
    const UvMesh out = m.to_triangles();
    EXPECT_EQ(out.vertices.size(), 6u);
    EXPECT_EQ(out.triangles.size(), 4u);
    for (const Tri& t : out.triangles) EXPECT_GT(cross(out.vertices[t[0]], out.vertices[t[1]], out.vertices[t[2]]), 0);
}

TEST(Collapse, Refusals) {
    const auto at = [](double deg, double r) {
        return Uv{r * std::cos(deg * M_PI / 180), r * std::sin(deg * M_PI / 180)};
    };
    struct Case {
        const char* name;
        BDSMesh mesh;
        std::size_t from, to, removed;
    } cases[] = {
        {"removed vertex on boundary", grid(2), 0, 4, 0},
        {"vertex not on the edge", grid(2), 4, 0, 8},
        {"boundary edge", grid(2), 0, 1, 1},
        // Ring vertex 3 just off the line 1-2 extended: face (1, 2, 3) would
        // keep under 1 % of its area, though nothing folds.
        {"sliver", fan({{1, 0}, at(60, 1), {1 + 2.01 * (at(60, 1).u - 1) - 0.005, 2.01 * at(60, 1).v}, {-1, 0},
                        at(240, 1), at(300, 1)}),
         0, 1, 0},
        // Ring vertex 2 close to the centre on the side of 1: face (1, 2, 3)
        // folds over.
        {"fold-over", fan({{1, 0}, {0.2, 0.1}, {0, 1}, {-1, 0}, {0, -1}}), 0, 1, 0},
    };
    for (auto& c : cases) {
        ASSERT_EQ(check_bds_mesh(c.mesh), "") << c.name;
        const std::size_t h = find_half_edge(c.mesh, c.from, c.to);
        ASSERT_NE(h, NONE) << c.name;
        expect_refused(c.mesh, [&](BDSMesh& x) { return collapse_edge(x, h, c.removed); }, c.name);
    }
}

// Collapsing r into k when both see a third vertex besides the edge's two
// opposite corners would pinch the mesh.
TEST(Collapse, RefusesLinkConditionFailure) {
    // Planar: inner triangle r k w with z inside, in an outer triangle A B C.
    // Removing r into w would also fold, so the area test backs this up.
    enum { r, k, z, w, A, B, C };
    BDSMesh planar = BDSMesh::from_triangles(
        {{3, 2}, {7, 2}, {5, 3.3}, {5, 6}, {0, 0}, {10, 0}, {5, 10}},
        {{r, k, z}, {k, w, z}, {w, r, z}, {A, B, k}, {A, k, r}, {B, C, w}, {B, w, k}, {C, A, r}, {C, r, w}});
    ASSERT_EQ(check_bds_mesh(planar), "");
    expect_refused(planar, [&](BDSMesh& x) { return collapse_edge(x, find_half_edge(x, r, w), r); }, "planar");

    // Topological only: a regular hexagon fan whose ring vertices 1 and 4 are
    // also joined by a face outside it; the collapse itself would be flat
    // and fold-free, so only the link condition can refuse it.
    std::vector<Uv> pts{{0, 0}};
    for (const Uv& p : regular_ring(6)) pts.push_back(p);
    pts.push_back({3, 0});
    std::vector<Tri> tris;
    for (std::size_t i = 0; i < 6; ++i) tris.push_back({0, 1 + i, 1 + (i + 1) % 6});
    tris.push_back({1, 7, 4});
    BDSMesh pinched = BDSMesh::from_triangles(pts, tris);
    expect_refused(pinched, [&](BDSMesh& x) { return collapse_edge(x, find_half_edge(x, 0, 1), 0); }, "pinched");
}

TEST(Smooth, PlainMovesToCentroidUnlessAFaceFlips) {
    std::vector<Uv> ring = regular_ring(6);
    BDSMesh m = fan(ring);
    m.vertices[0].uv = {0.3, 0.1};
    ASSERT_TRUE(smooth_vertex(m, 0));
    EXPECT_NEAR(m.vertices[0].uv.u, 0.0, 1e-12);
    EXPECT_NEAR(m.vertices[0].uv.v, 0.0, 1e-12);
    EXPECT_EQ(m.vertices[0].xyz.x, m.vertices[0].uv.u);

    // A ring whose centroid lies outside the visible region of the fan.
    BDSMesh l = fan({{1, 0}, {0.1, 0.05}, {1.2, 1}, {-1, 0.05}, {-1, -1}, {1, -1}});
    ASSERT_EQ(check_bds_mesh(l), "");
    expect_refused(l, [](BDSMesh& x) { return smooth_vertex(x, 0); }, "inverting move");
    BDSMesh g = grid(2);
    expect_refused(g, [](BDSMesh& x) { return smooth_vertex(x, 0); }, "boundary vertex");
}

TEST(Smooth, MetricMovesHalfWayOnlyWhenEnergyDrops) {
    const SizeField sf = uniform(1.0);
    BDSMesh centred = fan({{1, 0}, {0, 1}, {-1, 0}, {0, -1}});
    expect_refused(centred, [&](BDSMesh& x) { return smooth_vertex_metric(x, 0, sf); }, "already optimal");

    BDSMesh m = fan(regular_ring(6));
    m.vertices[0].uv = {0.4, 0.0};
    m.vertices[0].xyz = {0.4, 0.0, 2.0};
    ASSERT_TRUE(smooth_vertex_metric(m, 0, sf));
    EXPECT_GT(m.vertices[0].uv.u, 0.0);
    EXPECT_LT(m.vertices[0].uv.u, 0.4);
    EXPECT_NEAR(m.vertices[0].xyz.x, m.vertices[0].uv.u, 1e-15);
    EXPECT_EQ(m.vertices[0].xyz.z, 2.0);
    EXPECT_EQ(check_bds_mesh(m), "");
}

// Random edits on a grid under a strongly varying anisotropic metric: the
// structure stays valid after every accepted edit and every refused edit
// leaves it byte for byte unchanged.
TEST(OpsFuzz, InvariantsHoldAfterEveryEdit) {
    const SizeField sf = field(
        5, 5, 1, 1, [](double u, double) { return 0.05 + 0.2 * u; },
        [](double u, double v) { return 1 + 30 * u * v; }, [](double u, double) { return 0.3 * u; },
        [](double, double v) { return 1 + 10 * v; });
    std::mt19937 rng(11);
    for (int round = 0; round < 4; ++round) {
        BDSMesh m = grid(4);
        for (int step = 0; step < 400; ++step) {
            const BDSMesh before = m;
            const std::size_t h = rng() % m.half_edges.size();
            const std::size_t v = rng() % m.vertices.size();
            bool done = false;
            switch (rng() % 5) {
                case 0: done = split_edge_metric(m, h, sf).done; break;
                case 1: done = swap_edge_with_sf(m, h, sf); break;
                case 2: done = collapse_edge(m, h, rng() % 2 ? m.half_edges[h].origin : m.destination(h)); break;
                case 3: done = smooth_vertex(m, v); break;
                default: done = smooth_vertex_metric(m, v, sf); break;
            }
            if (done) {
                ASSERT_EQ(check_bds_mesh(m), "") << "round " << round << " step " << step;
            } else {
                ASSERT_TRUE(m == before) << "refused edit changed the mesh, step " << step;
            }
        }
    }
}
