#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "core/volume/aabb_bvh.hpp"
#include "core/volume/bcc.hpp"
#include "volume/fixtures.hpp"

namespace tessara::volume {
namespace {

TriangleBvh bvh_of(const testing::Surface& s) {
    return TriangleBvh(boundary_triangles_of(s.vertices, s.triangles));
}

using testing::l_shape;

TEST(Inside, VoteAndWindingOnClosedShapes) {
    const auto cube = testing::box_surface({0, 0, 0}, {2, 2, 2}, 3);
    const auto sphere = testing::sphere_surface({0, 0, 0}, 1, 12, 16);
    const auto lsh = l_shape();
    struct Q {
        const testing::Surface* s;
        Vec3 p;
        bool inside;
    };
    const Q qs[] = {
        {&cube, {1, 1, 1}, true},     {&cube, {0.3, 1.7, 0.2}, true}, {&cube, {3, 1, 1}, false},
        {&cube, {-1, -1, -1}, false}, {&sphere, {0, 0, 0}, true},     {&sphere, {0.5, 0.2, -0.3}, true},
        {&sphere, {0.9, 0.9, 0}, false}, {&lsh, {1, 1, 1}, true},     {&lsh, {3, 1, 1}, true},
        {&lsh, {3, 3, 1}, false},      // in the notch
        {&lsh, {1, 3, 1}, true},
    };
    for (const Q& q : qs) {
        const TriangleBvh bvh = bvh_of(*q.s);
        EXPECT_EQ(point_inside_boundary(q.p, bvh), q.inside) << q.p.x << " " << q.p.y << " " << q.p.z;
        EXPECT_NEAR(bvh.winding_number(q.p), q.inside ? 1.0 : 0.0, 0.02);
    }
}

TEST(Inside, BoundaryPointsAndOpenSurfacesAnswerWithoutError) {
    const auto cube = testing::box_surface({0, 0, 0}, {2, 2, 2}, 2);
    const TriangleBvh bvh = bvh_of(cube);
    // A vertex of the surface: its own triangles add nothing to the winding number.
    EXPECT_TRUE(std::isfinite(bvh.winding_number(cube.vertices[0])));
    // Crossings at t <= 1e-14 are not counted: rays from a face centre leave
    // through the far side once, so the face point counts as inside.
    EXPECT_TRUE(point_inside_boundary({1, 1, 0}, bvh));
    // A ray parallel to a triangle never counts it.
    TriangleBvh one({{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}}});
    EXPECT_EQ(one.ray_intersection_count({0.1, 0.1, 0}, {1, 0, 0}), 0u);
    EXPECT_EQ(one.ray_intersection_count({0.1, 0.1, -1}, {0, 0, 1}), 1u);
    // Open surface (cube without its last face): still an answer.
    testing::Surface open = cube;
    open.triangles.resize(open.triangles.size() - 2);
    (void)point_inside_boundary({1, 1, 1}, bvh_of(open));
    // Empty list.
    TriangleBvh empty({});
    EXPECT_EQ(empty.ray_intersection_count({0, 0, 0}, {1, 0, 0}), 0u);
    EXPECT_EQ(empty.winding_number({0, 0, 0}), 0.0);
}

TEST(Inside, ParallelFilterEqualsSequential) {
    const auto sphere = testing::sphere_surface({0.5, 0.5, 0.5}, 0.45, 10, 14);
    const TriangleBvh bvh = bvh_of(sphere);
    const auto pts = testing::random_points(2000, 9);
    std::vector<Tet> tets;
    for (std::size_t i = 0; i < 12000; ++i)
        tets.push_back({(i * 7) % 2000, (i * 13 + 1) % 2000, (i * 31 + 5) % 2000, (i * 101 + 3) % 2000});
    const auto par = filter_tets_inside_boundary(tets, pts, bvh);
    std::vector<Tet> seq;
    for (const Tet& t : tets)
        if (point_inside_boundary(tet_centroid(t, pts), bvh)) seq.push_back(t);
    EXPECT_EQ(par, seq);
    EXPECT_FALSE(seq.empty());
    EXPECT_LT(seq.size(), tets.size());
}

TEST(Inside, PointInTet) {
    const std::vector<Vec3> P = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
    const Tet pos{0, 1, 2, 3}, neg{1, 0, 2, 3}, flat{0, 1, 2, 4};
    EXPECT_TRUE(point_in_tet({0.25, 0.25, 0.25}, pos, P));
    EXPECT_TRUE(point_in_tet({0.25, 0.25, 0.25}, neg, P));
    EXPECT_FALSE(point_in_tet({0, 0, 0}, pos, P));
    EXPECT_FALSE(point_in_tet({1.0 / 3, 1.0 / 3, 0}, pos, P));  // face centroid
    EXPECT_FALSE(point_in_tet({0.3, 0.3, 0}, flat, P));
    EXPECT_FALSE(point_in_tet({2, 2, 2}, pos, P));
}

TEST(Lattice, BoxCountsAndCoordinates) {
    const auto cube = testing::box_surface({0, 0, 0}, {10, 10, 10}, 2);
    const auto pts = bcc_interior_points(cube.vertices, cube.triangles, 1.0);
    ASSERT_EQ(pts.size(), 1024u);
    // z runs innermost, in exactly equal steps of s (rounded to 2^-31 s, so
    // lattice coordinates and their differences are exact).
    const double s = 2.0 / 1.7320508075688772;
    EXPECT_EQ(pts[0].z, 0.5);
    const double step = pts[1].z - pts[0].z;
    EXPECT_NEAR(step, s, s * 1e-9);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(pts[k].z, 0.5 + k * step);
    EXPECT_NEAR(pts[512].x, 0.5 + s * 0.5, 1e-9);

    // Eight corners only, h = 2: the single point (1, 1, 1).
    const auto small = testing::box_surface({0, 0, 0}, {3, 3, 3}, 1);
    const auto one = bcc_interior_points(small.vertices, small.triangles, 2.0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (Vec3{1, 1, 1}));

    // Thinner than h: nothing.
    const auto thin = testing::box_surface({0, 0, 0}, {10, 10, 0.8}, 1);
    EXPECT_TRUE(bcc_interior_points(thin.vertices, thin.triangles, 1.0).empty());
}

TEST(Lattice, SharedHierarchyOfEitherWindingSeedsTheSame) {
    // The mesher hands the seeding the hierarchy it built over the pieces
    // wound outward: the lattice must not depend on that winding.
    const auto lsh = l_shape();
    std::vector<Tri> flipped = lsh.triangles;
    for (Tri& t : flipped) std::swap(t[1], t[2]);
    const auto ref = bcc_interior_points(lsh.vertices, lsh.triangles, 0.5);
    ASSERT_FALSE(ref.empty());
    const TriangleBvh bvh(boundary_triangles_of(lsh.vertices, flipped));
    EXPECT_EQ(bcc_interior_points(lsh.vertices, bvh, 0.5), ref);
}

TEST(Lattice, ClearanceIsStrictAndNotchIsEmpty) {
    auto cube = testing::box_surface({0, 0, 0}, {10, 10, 10}, 1);
    // A vertex exactly h/4 from the first lattice point (0.5, 0.5, 0.5) drops it.
    cube.vertices.push_back({0.75, 0.5, 0.5});
    const auto pts = bcc_interior_points(cube.vertices, cube.triangles, 1.0);
    EXPECT_EQ(pts.size(), 1023u);
    EXPECT_NE(pts[0], (Vec3{0.5, 0.5, 0.5}));

    const auto lsh = l_shape();
    for (const Vec3& p : bcc_interior_points(lsh.vertices, lsh.triangles, 0.5))
        EXPECT_FALSE(p.x > 2 && p.y > 2) << "point in the notch";
}

TEST(Lattice, PointsHuggingAWallAwayFromItsCornersAreDropped) {
    // A cavity [4.6, 8]^3 whose wall x = 4.6 passes 0.059 from the centre
    // sub-lattice plane x = 0.5 + 3.5 s (h = 1) far from its corners: before
    // the clearance to triangles those points sat on the wall.
    auto s = testing::box_surface({0, 0, 0}, {10, 10, 10}, 1);
    testing::append_surface(s, testing::box_surface({4.6, 4.6, 4.6}, {8, 8, 8}, 1), true);
    const double sp = 2.0 / 1.7320508075688772, wall_x = 0.5 + 3.5 * sp;
    ASSERT_LT(4.6 - wall_x, 0.25);
    const auto pts = bcc_interior_points(s.vertices, s.triangles, 1.0);
    const TriangleBvh bvh(boundary_triangles_of(s.vertices, s.triangles));
    std::size_t near_plane = 0;
    for (const Vec3& p : pts) {
        EXPECT_FALSE(bvh.any_closer_than(p, 0.25 * 0.25)) << p.x << " " << p.y << " " << p.z;
        near_plane += std::fabs(p.x - wall_x) < 1e-9;
    }
    // The same plane keeps its points beside the cavity.
    EXPECT_GT(near_plane, 0u);
}

}  // namespace
}  // namespace tessara::volume
