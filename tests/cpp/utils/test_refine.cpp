#include <gtest/gtest.h>

#include <map>

#include "core/error.hpp"
#include "core/utils/index_error.hpp"
#include "core/utils/refine_surface.hpp"
#include "fixtures.hpp"

using namespace tessara;
using namespace tessara::utils;
using namespace tessara::utils::testing;

namespace {

double longest_edge2(const SurfaceMesh& m) {
    double best = 0.0;
    for (const Tri& t : m.triangles) {
        for (int k = 0; k < 3; ++k) {
            const Vec3& a = m.vertices[t[k]];
            const Vec3& b = m.vertices[t[(k + 1) % 3]];
            best = std::max(best, (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                                      (a.z - b.z) * (a.z - b.z));
        }
    }
    return best;
}

}  // namespace

TEST(RefineSurface, SplitPatterns) {
    // Thin triangle: edge 0-1 has length 2, the others about 1.005.
    const std::vector<Vec3> v = {{0, 0, 0}, {2, 0, 0}, {1, 0.1, 0}};
    struct Case {
        const char* name;
        Tri tri;
        double limit;
        std::vector<Tri> out;
        std::size_t vertices;
    } cases[] = {
        {"all short: unchanged", {0, 1, 2}, 2.0, {{0, 1, 2}}, 3},  // equal to the limit: kept
        {"edge 0 split", {0, 1, 2}, 1.5, {{0, 3, 2}, {3, 1, 2}}, 4},
        {"edge 1 split", {2, 0, 1}, 1.5, {{0, 3, 2}, {3, 1, 2}}, 4},
        {"edge 2 split", {1, 2, 0}, 1.5, {{0, 3, 2}, {3, 1, 2}}, 4},
        // Negative limit acts through its square; all three edges split.
        {"all split", {0, 1, 2}, -1.0, {{0, 3, 5}, {3, 1, 4}, {5, 4, 2}, {3, 4, 5}}, 6},
    };
    for (const Case& c : cases) {
        // One pass suffices except for "all split", whose pieces are all
        // shorter than 1 after it.
        const SurfaceMesh m = refine_surface_to_edge_length(v, {c.tri}, c.limit);
        EXPECT_EQ(m.triangles, c.out) << c.name;
        ASSERT_EQ(m.vertices.size(), c.vertices) << c.name;
        if (c.vertices == 4) {
            EXPECT_EQ(m.vertices[3], (Vec3{1, 0, 0})) << c.name;
        }
    }
}

TEST(RefineSurface, SharedMidpointsStayConforming) {
    // Cube with edge 4 and limit 1.2: every pass splits shared edges once.
    const auto v = cube_vertices(4.0);
    const SurfaceMesh m = refine_surface_to_edge_length(v, cube_triangles(), 1.2);
    EXPECT_LE(longest_edge2(m), 1.44);
    EXPECT_TRUE(consistently_closed(m.triangles));  // no T-junctions, windings kept
    EXPECT_NEAR(signed_volume(m.vertices, m.triangles), 64.0, 1e-9);
    // No duplicated midpoints: every vertex is used.
    std::vector<char> used(m.vertices.size(), 0);
    for (const Tri& t : m.triangles) {
        for (std::size_t i : t) used[i] = 1;
    }
    EXPECT_EQ(std::count(used.begin(), used.end(), 0), 0);
}

TEST(RefineSurface, TenPassCap) {
    // A limit 2^-11 of the edges asks for 2^22 * 1.15 = 4.8 million triangles: within the
    // allowed count, so the cap ends it after exactly ten quadruplings.
    const SurfaceMesh m =
        refine_surface_to_edge_length({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, 1.0 / 2048.0);
    EXPECT_EQ(m.triangles.size(), 1u << 20);
    EXPECT_EQ(m.vertices.size(), (1025u * 1026u) / 2);
}

// Limits that ask for more triangles than allowed are refused before any
// work, naming the limit and the estimate: zero (and a limit whose square
// underflows) asks for unboundedly many on a surface of positive area, and
// a zero-area sliver is bounded by the passes it would take.
struct Refusal {
    const char* name;
    std::vector<Vec3> vertices;
    std::vector<Tri> triangles;
    double limit;
    std::string message;
};

class RefineSurfaceRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefineSurfaceRefuses, HugeRequests) {
    const Refusal& c = GetParam();
    try {
        refine_surface_to_edge_length(c.vertices, c.triangles, c.limit);
        FAIL() << "no error";
    } catch (const MesherError& e) {
        EXPECT_EQ(e.kind(), MesherError::Kind::InvalidInput);
        EXPECT_EQ(e.message(), c.message);
    }
}

const std::vector<Vec3> kUnitTri{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

INSTANTIATE_TEST_SUITE_P(
    Cases, RefineSurfaceRefuses,
    ::testing::Values(
        Refusal{"zero", kUnitTri, {{0, 1, 2}}, 0.0,
                "max_edge_length 0 asks for about more than 1000000000000000000 triangles, more than the 8388608 allowed"},
        Refusal{"subnormal", kUnitTri, {{0, 1, 2}}, 1e-320,
                "max_edge_length " + format_number(1e-320) +
                    " asks for about more than 1000000000000000000 triangles, more than the 8388608 allowed"},
        Refusal{"far_below_the_edges", kUnitTri, {{0, 1, 2}}, 1e-4,
                "max_edge_length 0.0001 asks for about 115470053 triangles, more than the 8388608 allowed"},
        Refusal{"zero_area_slivers", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}},
                std::vector<Tri>(40, Tri{0, 1, 2}), 0.0,
                "max_edge_length 0 asks for about 41943040 triangles, more than the 8388608 allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefineSurface, IndexError) {
    try {
        refine_surface_to_edge_length({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {2, 1, 3}}, 0.1);
        FAIL();
    } catch (const IndexError& e) {
        EXPECT_STREQ(e.what(), "triangle 1: index 3 out of range for 3 vertices");
    }
}
