#include <gtest/gtest.h>

#include "core/utils/index_error.hpp"
#include "core/utils/manifold.hpp"
#include "fixtures.hpp"

using namespace tessara;
using namespace tessara::utils;
using namespace tessara::utils::testing;

namespace {

// The cube without its bottom square (a four-edge hole).
std::vector<Tri> open_cube() {
    const auto t = cube_triangles();
    return {t.begin() + 2, t.end()};
}

}  // namespace

TEST(CleanupNonManifold, HoleFillingOnlyAfterRemoval) {
    const auto v = cube_vertices();
    EXPECT_EQ(cleanup_non_manifold(v, cube_triangles()), cube_triangles());
    EXPECT_TRUE(cleanup_non_manifold(v, {}).empty());
    // Nothing removed: the four-edge hole stays (the final bridging only
    // closes three-edge gaps).
    EXPECT_EQ(cleanup_non_manifold(v, open_cube()), open_cube());

    // A duplicate (opposite winding) is removed before any edge is judged,
    // which triggers hole filling: the hole is fanned, consistently wound.
    auto dup = open_cube();
    dup.push_back({dup[0][0], dup[0][2], dup[0][1]});
    const auto fixed = cleanup_non_manifold(v, dup);
    ASSERT_EQ(fixed.size(), 12u);
    EXPECT_EQ(std::vector<Tri>(fixed.begin(), fixed.begin() + 10), open_cube());
    EXPECT_TRUE(consistently_closed(fixed));
}

TEST(CleanupNonManifold, CrowdedEdgeKeepsTwoLargest) {
    // Three triangles on edge 0-1: apexes 2, 3, 4 (in list order).
    const std::vector<Vec3> v = {{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, -1, 0}, {0.5, 0, 1}, {0.5, 0, 0.01}};
    struct Case {
        const char* name;
        std::vector<Tri> in;
        Tri gone;
    } cases[] = {
        {"sliver goes", {{0, 1, 2}, {0, 5, 1}, {1, 0, 3}}, {0, 5, 1}},
        {"equal areas: the last goes", {{0, 1, 2}, {1, 0, 3}, {0, 4, 1}}, {0, 4, 1}},
        // Area 0 for a corner beyond the vertex list: first to go.
        {"bad index goes first", {{0, 1, 9}, {0, 1, 2}, {1, 0, 3}}, {0, 1, 9}},
    };
    for (const Case& c : cases) {
        const auto out = cleanup_non_manifold(v, c.in);
        for (const Tri& t : out) EXPECT_NE(key(t), key(c.gone)) << c.name;
        // The survivors are kept in order, then the hole left at the
        // removed triangle's other edges is closed.
        std::vector<Tri> kept;
        for (const Tri& t : c.in) {
            if (t != c.gone) kept.push_back(t);
        }
        EXPECT_EQ(std::vector<Tri>(out.begin(), out.begin() + 2), kept) << c.name;
    }
}

TEST(CleanupNonManifold, BadIndexFailsOnlyInFinalBridging) {
    const std::vector<Vec3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // A tetrahedron over the missing vertex 5 passes the filters; with the
    // face (0, 2, 5) missing, bridging the gap must read vertex 5.
    EXPECT_EQ(cleanup_non_manifold(v, {{0, 1, 2}, {0, 5, 1}, {1, 5, 2}, {0, 2, 5}}).size(), 4u);
    EXPECT_THROW(cleanup_non_manifold(v, {{0, 1, 2}, {0, 5, 1}, {1, 5, 2}}), IndexError);
}
