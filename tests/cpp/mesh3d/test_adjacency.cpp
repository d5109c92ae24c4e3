/*
 * Checks the tables that build_adjacency derives from a triangle list: per-vertex triangle lists
 * indexed through vert_offsets, ascending edge keys each with its triangle list, and boundary
 * vertices. It also checks index validation, tri_quality, and find_representative following merge
 * chains.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/mesh3d/adjacency.hpp"

using namespace tessara;
using namespace tessara::mesh3d;

namespace {

// Collects the triangles on edge a-b as a vector, or returns an empty one when find_edge reports
// NONE, so that results compare directly with literal lists.
std::vector<std::size_t> tris_of(const Adjacency& adj, std::size_t a, std::size_t b) {
    const std::size_t e = find_edge(adj, edge_key(a, b));
    if (e == NONE) return {};
    const auto s = edge_tris(adj, e);
    return {s.begin(), s.end()};
}

}  // namespace

// A single triangle gives 3 open edges. Two triangles sharing 1-2 give 5 edges. The closed
// tetrahedron has 6 edges and no boundary vertex. Unused vertex 4 adds no edge and is not a
// boundary vertex, yet still gets a slot in vert_offsets.
TEST(Adjacency, SmallCorpus) {
    struct Case {
        const char* name;
        std::size_t n;
        std::vector<Tri> tris;
        std::size_t edges;
        std::vector<std::size_t> boundary;
    } cases[] = {
        {"single", 3, {{0, 1, 2}}, 3, {0, 1, 2}},
        {"shared edge", 4, {{0, 1, 2}, {2, 1, 3}}, 5, {0, 1, 2, 3}},
        {"tetrahedron", 4, {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}}, 6, {}},
        {"unused vertex", 5, {{0, 1, 2}}, 3, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Adjacency adj = build_adjacency(c.n, c.tris);
        EXPECT_EQ(edge_count(adj), c.edges);
        EXPECT_EQ(find_boundary_verts(adj), c.boundary);
        ASSERT_EQ(adj.vert_offsets.size(), c.n + 1);
        // Every triangle is listed once under each of its corners and edges.
        for (std::size_t t = 0; t < c.tris.size(); ++t) {
            for (std::size_t k = 0; k < 3; ++k) {
                const auto vs = vert_tris(adj, c.tris[t][k]);
                EXPECT_EQ(std::count(vs.begin(), vs.end(), t), 1);
                const auto es = tris_of(adj, c.tris[t][k], c.tris[t][(k + 1) % 3]);
                EXPECT_EQ(std::count(es.begin(), es.end(), t), 1);
            }
        }
    }
    const Adjacency two = build_adjacency(4, {{0, 1, 2}, {2, 1, 3}});
    // Lookup ignores endpoint order, so (2,1) finds the edge built from 1-2.
    EXPECT_EQ(tris_of(two, 2, 1), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(vert_tris(build_adjacency(5, {{0, 1, 2}}), 4).empty());
    EXPECT_EQ(find_edge(two, edge_key(0, 3)), NONE);
}

// Triangle 4 = {0,0,4} has edges (0,0), (0,4) and (4,0), so it is listed twice on edge 0-4 and
// once on the self-edge 0-0. In vert_tris(0), however, it appears only once.
TEST(Adjacency, ListsAscendAndRepeatedCornersCountTwiceOnTheirEdge) {
    // Triangles given out of vertex order; lists must still ascend by triangle.
    const Adjacency adj = build_adjacency(5, {{3, 4, 1}, {1, 4, 0}, {4, 3, 2}, {4, 1, 3}, {0, 0, 4}});
    EXPECT_EQ(tris_of(adj, 1, 4), (std::vector<std::size_t>{0, 1, 3}));
    EXPECT_EQ(tris_of(adj, 3, 4), (std::vector<std::size_t>{0, 2, 3}));
    EXPECT_EQ(tris_of(adj, 0, 4), (std::vector<std::size_t>{1, 4, 4}));
    EXPECT_EQ(tris_of(adj, 0, 0), (std::vector<std::size_t>{4}));
    const auto v0 = vert_tris(adj, 0);
    EXPECT_EQ(std::vector<std::size_t>(v0.begin(), v0.end()), (std::vector<std::size_t>{1, 4}));
    for (std::size_t e = 1; e < edge_count(adj); ++e) EXPECT_LT(adj.edge_keys[e - 1], adj.edge_keys[e]);
}

// The error names the offending triangle and index. tri_quality by index also throws out_of_range
// when a corner is missing.
TEST(Adjacency, IndexBeyondVertexListThrows) {
    try {
        build_adjacency(3, {{0, 1, 2}, {0, 2, 7}});
        FAIL();
    } catch (const IndexError& e) {
        EXPECT_STREQ(e.what(), "triangle 1 has vertex index 7, but there are only 3 vertices");
    }
    const std::vector<Vec3> v{{0, 0, 0}, {1, 0, 0}};
    EXPECT_THROW(tri_quality(v, Tri{0, 1, 2}), std::out_of_range);
}

// Quality is 1 for any equilateral triangle, whatever its scale, tilt or winding, and sqrt(3)/2
// for the right isosceles one. Degenerate triangles, and triangles whose area falls below the
// guard, score 0.
TEST(TriQuality, Table) {
    const double h = std::sqrt(3.0) / 2.0;
    struct Case {
        const char* name;
        Vec3 a, b, c;
        double q;
    } cases[] = {
        {"equilateral", {0, 0, 0}, {1, 0, 0}, {0.5, h, 0}, 1.0},
        {"equilateral reversed, scaled, tilted", {0, 0, 0}, {0, h * 1e3, 0.5e3}, {0, 0, 1e3}, 1.0},
        {"right isosceles", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, std::sqrt(3.0) / 2.0},
        {"collinear", {0, 0, 0}, {1, 1, 1}, {3, 3, 3}, 0.0},
        {"coincident", {2, 2, 2}, {2, 2, 2}, {2, 2, 2}, 0.0},
        {"below the 1e-30 guard", {0, 0, 0}, {1e-16, 0, 0}, {0, 1e-16, 0}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(tri_quality(c.a, c.b, c.c), c.q, 1e-12);
        EXPECT_NEAR(tri_quality({c.a, c.b, c.c}, Tri{2, 1, 0}), c.q, 1e-12);
    }
}

// merged[v] is the vertex v merged into, or NONE. The chain 3→2→1→0 resolves to 0, and 4 resolves
// to itself.
TEST(Representative, FollowsChainsToTheSurvivor) {
    std::vector<std::size_t> merged{NONE, 0, 1, 2, NONE};
    EXPECT_EQ(find_representative(merged, 3), 0u);
    EXPECT_EQ(find_representative(merged, 2), 0u);
    EXPECT_EQ(find_representative(merged, 4), 4u);
}
