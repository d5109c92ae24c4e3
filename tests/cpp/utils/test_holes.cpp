#include <gtest/gtest.h>

#include "core/utils/holes.hpp"
#include "core/utils/index_error.hpp"
#include "fixtures.hpp"

using namespace tessara;
using namespace tessara::utils;
using namespace tessara::utils::testing;

namespace {

std::vector<Tri> added(const std::vector<Tri>& in, const std::vector<Tri>& out) {
    return {out.begin() + static_cast<std::ptrdiff_t>(in.size()), out.end()};
}

}  // namespace

TEST(HoleClosers, ClosedSurfaceUnchanged) {
    const auto v = cube_vertices();
    EXPECT_EQ(fill_boundary_holes(v, cube_triangles()), cube_triangles());
    EXPECT_EQ(close_open_edges(v, cube_triangles()), cube_triangles());
}

TEST(HoleClosers, OneMissingTriangle) {
    const auto v = tet_vertices();
    for (std::size_t missing = 0; missing < 4; ++missing) {
        auto tris = tet_triangles();
        const Tri removed = tris[missing];
        tris.erase(tris.begin() + static_cast<std::ptrdiff_t>(missing));

        const auto filled = fill_boundary_holes(v, tris);
        ASSERT_EQ(filled.size(), 4u);
        EXPECT_EQ(key(filled[3]), key(removed));
        EXPECT_TRUE(consistently_closed(filled)) << missing;

        const auto closed = close_open_edges(v, tris);
        ASSERT_EQ(closed.size(), 4u);
        const Tri t = closed[3];
        EXPECT_EQ(key(t), key(removed));
        EXPECT_LT(t[0], t[1]);  // (lower, higher, third)
    }
}

// The cube without its bottom square: a loop of four open edges.
TEST(HoleClosers, FourEdgeLoopFannedByOneLeftByOther) {
    const auto v = cube_vertices();
    const std::vector<Tri> all = cube_triangles();
    const std::vector<Tri> open(all.begin() + 2, all.end());
    const auto filled = fill_boundary_holes(v, open);
    const auto fan = added(open, filled);
    ASSERT_EQ(fan.size(), 2u);
    EXPECT_EQ(fan[0][0], 0u);  // fanned from the smallest loop vertex
    EXPECT_EQ(fan[1][0], 0u);
    EXPECT_TRUE(consistently_closed(filled));
    EXPECT_EQ(close_open_edges(v, open), open);
}

TEST(HoleClosers, SingleTriangleQuadAndDuplicates) {
    const std::vector<Vec3> v = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    struct Case {
        const char* name;
        std::vector<Tri> in;
        std::vector<Tri> filled;
        std::vector<Tri> closed;
    } cases[] = {
        {"single triangle", {{0, 1, 2}}, {{0, 1, 2}}, {{0, 1, 2}}},
        {"quad", {{0, 1, 2}, {0, 2, 3}}, {{0, 1, 2}, {0, 2, 3}}, {{0, 1, 2}, {0, 2, 3}}},
        // Copies share all edges (count 2): nothing to fill; close drops
        // the later copy whatever its winding.
        {"duplicate", {{0, 1, 2}, {0, 2, 1}}, {{0, 1, 2}, {0, 2, 1}}, {{0, 1, 2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fill_boundary_holes(v, c.in), c.filled) << c.name;
        EXPECT_EQ(close_open_edges(v, c.in), c.closed) << c.name;
    }
}

TEST(FillBoundaryHoles, OpenDiscBecomesTwoSided) {
    // A fan around 0 with rim 1-2-3-4: the rim is traced against the
    // winding, starting at its smallest vertex, and fanned from there. No
    // positions are read, so the vertex list may be empty.
    const std::vector<Tri> disc = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}};
    const auto filled = fill_boundary_holes({}, disc);
    EXPECT_EQ(added(disc, filled), (std::vector<Tri>{{1, 4, 3}, {1, 3, 2}}));
    EXPECT_TRUE(consistently_closed(filled));
}

TEST(CloseOpenEdges, PicksCandidateNearestMidpoint) {
    // Open edge 0-1 has three common open neighbours: 4 (its own apex, far),
    // 2 (near the midpoint) and 3 (farther). Every other open edge's nearest
    // candidate is its own apex, so the only new triangle is (0, 1, 2).
    const std::vector<Vec3> v = {{0, 0, 0},  {2, 0, 0},      {1, 0.5, 0},    {1, 3, 0},   {1, -5, 0},
                                 {0.5, 0.3, 0}, {1.5, 0.3, 0}, {0.4, 1.6, 0}, {1.6, 1.6, 0}};
    const std::vector<Tri> in = {{0, 1, 4}, {0, 2, 5}, {2, 1, 6}, {0, 3, 7}, {3, 1, 8}};
    EXPECT_EQ(added(in, close_open_edges(v, in)), (std::vector<Tri>{{0, 1, 2}}));
}

TEST(CloseOpenEdges, IndexErrorOnlyWhenPositionNeeded) {
    // A closed tetrahedron over a missing vertex 3: no open edge, no read.
    const std::vector<Vec3> three = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    EXPECT_EQ(close_open_edges(three, tet_triangles()), tet_triangles());
    // The face (1, 2, 3) missing: the gap's corner 3 must be read.
    std::vector<Tri> open = tet_triangles();
    open.pop_back();
    EXPECT_THROW(close_open_edges(three, open), IndexError);
    try {
        close_open_edges(three, {{0, 1, 2}, {7, 8, 9}});
        FAIL();
    } catch (const IndexError& e) {
        EXPECT_STREQ(e.what(), "triangle 1: index 7 out of range for 3 vertices");
    }
}
