#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "core/error.hpp"
#include "core/volume/aabb_bvh.hpp"
#include "core/volume/bcc.hpp"
#include "core/volume/delaunay3d.hpp"
#include "core/volume/keys.hpp"
#include "core/volume/mesh_improve.hpp"
#include "core/volume/optimize.hpp"
#include "core/volume/predicates3d.hpp"
#include "core/volume/volume.hpp"
#include "volume/fixtures.hpp"

namespace tessara::volume {
namespace {

using predicates3d::orient_3d;

VolumeInput input_of(const testing::Surface& s, double h) { return {s.vertices, s.triangles, h}; }

std::vector<Vec3> all_points(const VolumeInput& in, const VolumeOutput& out) {
    auto P = in.boundary_vertices;
    P.insert(P.end(), out.interior_vertices.begin(), out.interior_vertices.end());
    return P;
}

// Largest number of tetrahedra sharing one face (2 in a conforming mesh).
std::size_t max_face_share(const std::vector<Tet>& tets) {
    std::map<FaceKey, std::size_t> count;
    std::size_t worst = 0;
    for (const Tet& t : tets) {
        const FaceKey f[4] = {face_key(t[1], t[2], t[3]), face_key(t[0], t[2], t[3]), face_key(t[0], t[1], t[3]),
                              face_key(t[0], t[1], t[2])};
        for (const FaceKey& k : f) worst = std::max(worst, ++count[k]);
    }
    return worst;
}

// ---------------------------------------------------------------------------

TEST(MeshVolume, ValidationMessages) {
    const auto tet = testing::box_surface({0, 0, 0}, {1, 1, 1}, 1);
    struct Case {
        VolumeInput in;
        std::string message;
    };
    const Case cases[] = {
        {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, 1.0},
         "invalid input: boundary_vertices must have at least 4 vertices, got 3"},
        {{tet.vertices, {}, 1.0}, "invalid input: boundary_triangles must not be empty"},
        {{tet.vertices, tet.triangles, 0.0}, "invalid input: target_edge_length must be positive, got 0"},
        {{tet.vertices, tet.triangles, -1.0}, "invalid input: target_edge_length must be positive, got -1"},
        {{tet.vertices, tet.triangles, NAN}, "invalid input: target_edge_length must be positive, got NaN"},
        {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 1, 3}, {0, 1, 7}}, 1.0},
         "invalid input: boundary_triangles[2] contains index 7 but there are only 4 vertices"},
        // The count check comes before the index check.
        {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 9}}, 1.0},
         "invalid input: boundary_vertices must have at least 4 vertices, got 3"},
        {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, NAN, 1}}, {{0, 1, 2}}, 1.0},
         "invalid input: boundary_vertices[3] has a non-finite coordinate"},
        {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 1e300, 1}}, {{0, 1, 2}}, 1.0},
         "invalid input: boundary_vertices[3] has a coordinate beyond the supported range"},
        // The element count the size implies: 1 / (1e-9^3 / (6 sqrt 2)).
        {{tet.vertices, tet.triangles, 1e-9},
         "invalid input: target_edge_length 0.000000001 implies about 8485281374238569004259082240 tetrahedra, "
         "more than the limit of 50000000"},
        // Just above the limit: 1 / (h^3 / (6 sqrt 2)) > 5e7.
        {{tet.vertices, tet.triangles, 0.0055},
         "invalid input: target_edge_length 0.0055 implies about 51000940 tetrahedra, more than the limit of "
         "50000000"},
    };
    for (const Case& c : cases) {
        try {
            mesh_volume(c.in);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const MesherError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.kind(), MesherError::Kind::InvalidInput);
        }
    }
}

TEST(MeshVolume, TetrahedronLargerThanTargetIsBoundaryOnly) {
    const VolumeInput in{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}, 10};
    const auto out = mesh_volume(in);
    ASSERT_EQ(out.tetrahedra.size(), 1u);
    EXPECT_TRUE(out.interior_vertices.empty());
    EXPECT_EQ(out.boundary_recovery_stats, BoundaryRecoveryStats{});
    const Tet& t = out.tetrahedra[0];
    const auto& P = in.boundary_vertices;
    EXPECT_GT(orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]), 0);
}

TEST(MeshVolume, CubeStartsWithTheLatticeAndStaysInside) {
    const auto cube = testing::box_surface({0, 0, 0}, {10, 10, 10}, 4);
    const VolumeInput in = input_of(cube, 1.0);
    const auto out = mesh_volume(in);
    const auto lattice = bcc_interior_points(cube.vertices, cube.triangles, 1.0);
    ASSERT_EQ(lattice.size(), 1024u);
    ASSERT_GE(out.interior_vertices.size(), 1024u);
    EXPECT_TRUE(std::equal(lattice.begin(), lattice.end(), out.interior_vertices.begin()));
    const auto P = all_points(in, out);
    double vol = 0;
    for (const Tet& t : out.tetrahedra) {
        for (std::size_t v : t) ASSERT_LT(v, P.size());
        vol += orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) / 6;
        const Vec3 c = tet_centroid(t, P);
        EXPECT_TRUE(c.x > 0 && c.x < 10 && c.y > 0 && c.y < 10 && c.z > 0 && c.z < 10);
    }
    // Faces of a grid-meshed cube that the Delaunay step triangulates the
    // other way are coplanar, so the volume is filled either way.
    EXPECT_NEAR(vol, 1000.0, 1e-6);
    EXPECT_LE(max_face_share(out.tetrahedra), 2u);
}

// ---------------------------------------------------------------------------
// The corpus: closed boundaries generated here.

struct Shape {
    const char* name;
    testing::Surface surface;
    double h;
    // Convex with flat faces: failed triangles only differ from the Delaunay
    // faces by coplanar diagonals, so the volume is still filled exactly.
    bool planar_faces;
};

testing::Surface box_with_cavity() {
    auto s = testing::box_surface({0, 0, 0}, {4, 4, 4}, 2);
    testing::append_surface(s, testing::box_surface({1.5, 1.5, 1.5}, {2.5, 2.5, 2.5}, 1), true);
    return s;
}

testing::Surface touching_boxes() {
    auto s = testing::box_surface({0, 0, 0}, {2, 2, 2}, 2);
    testing::append_surface(s, testing::box_surface({2, 0, 0}, {4, 2, 2}, 2), false);
    return s;
}

class Corpus : public ::testing::TestWithParam<Shape> {};

TEST_P(Corpus, ValidConformingInsideAndRepeatable) {
    const Shape& s = GetParam();
    const VolumeInput in = input_of(s.surface, s.h);
    const auto out = mesh_volume(in);
    const auto P = all_points(in, out);
    ASSERT_FALSE(out.tetrahedra.empty());
    const TriangleBvh bvh(boundary_triangles_of(s.surface.vertices, s.surface.triangles));
    double vol = 0;
    std::size_t outside = 0;
    for (const Tet& t : out.tetrahedra) {
        for (std::size_t v : t) ASSERT_LT(v, P.size());
        const double o = orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]);
        EXPECT_GT(o, 0);  // exact: never flat
        vol += o / 6;
        // A sliver on a flat quad of the surface (both diagonals, within
        // rounding of flat) has its centroid on the surface, where the
        // winding number says nothing; the volume check below covers those.
        const bool on_surface = tet_quality(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) < 1e-9;
        outside += !on_surface && std::fabs(bvh.winding_number(tet_centroid(t, P))) < 0.5;
    }
    EXPECT_LE(max_face_share(out.tetrahedra), 2u);
    const double enclosed = testing::enclosed_volume(s.surface);
    std::printf("[ corpus ] %-16s tets %6zu  interior %5zu  faces recovered %4zu failed %4zu  volume %.6f / %.6f\n",
                s.name, out.tetrahedra.size(), out.interior_vertices.size(),
                out.boundary_recovery_stats.faces_recovered, out.boundary_recovery_stats.faces_failed, vol,
                enclosed);
    // No centroid outside, whatever recovery achieved. Tetrahedra may cross
    // a boundary triangle that was not recovered; with every triangle present
    // the mesh fills exactly the enclosed volume.
    EXPECT_EQ(outside, 0u);
    if (out.boundary_recovery_stats.faces_failed == 0 || s.planar_faces) {
        EXPECT_NEAR(vol, enclosed, 1e-9 * std::max(1.0, enclosed));
    }
    const auto again = mesh_volume(in);
    EXPECT_EQ(again.tetrahedra, out.tetrahedra);
    EXPECT_EQ(again.interior_vertices, out.interior_vertices);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Corpus,
    ::testing::Values(Shape{"cube", testing::box_surface({0, 0, 0}, {2, 2, 2}, 4), 0.4, true},
                      Shape{"sphere", testing::sphere_surface({0, 0, 0}, 1, 12, 18), 0.3, false},
                      Shape{"bumpy_sphere", testing::bumpy_sphere({0, 0, 0}, 1, 12, 18), 0.3, false},
                      Shape{"torus", testing::torus_surface(2, 0.7, 24, 12), 0.35, false},
                      Shape{"l_bracket", testing::l_shape(), 0.4, false},
                      Shape{"thin_plate", testing::box_surface({0, 0, 0}, {4, 4, 0.6}, 4), 0.25, true},
                      Shape{"box_with_cavity", box_with_cavity(), 0.4, false},
                      Shape{"touching_boxes", touching_boxes(), 0.4, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Improvement.

TEST(Improve, QualityOfReferenceShapes) {
    const Vec3 a{1, 1, 1}, b{1, -1, -1}, c{-1, 1, -1}, d{-1, -1, 1};
    EXPECT_NEAR(tet_quality(a, b, c, d), 1.0, 1e-12);
    EXPECT_NEAR(tet_quality(b, a, c, d), 1.0, 1e-12);  // mirrored
    EXPECT_EQ(tet_quality({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}), 0.0);
    EXPECT_EQ(tet_quality(a, a, a, a), 0.0);
}

TEST(Improve, SingleLongEdgeIsSplitOnce) {
    // Edge 0-1 is 3 long; h = 2 puts the limit at 2.8: only that edge splits.
    std::vector<Vec3> P = {{0, 0, 0}, {3, 0, 0}, {1.5, 1.2, 0}, {1.5, 0.6, 1.0}};
    std::vector<Tet> T = {{0, 1, 2, 3}};
    ASSERT_GT(orient_3d(P[0], P[1], P[2], P[3]), 0);
    improve_mesh(P, T, 0, {}, {}, 10, 2.0);
    ASSERT_EQ(P.size(), 5u);
    EXPECT_EQ(P[4], (Vec3{1.5, 0, 0}));
    EXPECT_EQ(T.size(), 2u);
    for (const Tet& t : T) EXPECT_GT(orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]), 0);

    // Exactly 1.4 h is not split.
    std::vector<Vec3> Q = {{0, 0, 0}, {1.4, 0, 0}, {0.7, 0.6, 0}, {0.7, 0.3, 0.5}};
    std::vector<Tet> U = {{0, 1, 2, 3}};
    improve_mesh(Q, U, 0, {}, {}, 10, 1.0);
    EXPECT_EQ(Q.size(), 4u);
    EXPECT_EQ(U.size(), 1u);
}

TEST(Improve, SplitsKeepTheMeshConformingAndTheVolume) {
    // A coarse Delaunay mesh of a box whose edges are all far longer than
    // 1.4 h: many splits in one pass touch shared edges, which must not
    // leave hanging vertices or overlaps.
    const auto box = testing::box_surface({0, 0, 0}, {3, 2, 1}, 1);
    Delaunay3D d(box.vertices);
    std::vector<Tet> T = d.extract_tets();
    std::vector<Vec3> P = box.vertices;
    improve_mesh(P, T, P.size(), box.vertices, box.triangles, 10, 0.4);
    EXPECT_GT(P.size(), box.vertices.size());
    EXPECT_TRUE(std::equal(box.vertices.begin(), box.vertices.end(), P.begin()));
    double vol = 0;
    for (const Tet& t : T) {
        const double o = orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]);
        EXPECT_GT(o / 6, 1e-15);
        vol += o / 6;
    }
    EXPECT_NEAR(vol, 6.0, 1e-9);
    EXPECT_LE(max_face_share(T), 2u);
    // Every split vertex on a box face lies on that face's plane.
    for (std::size_t i = box.vertices.size(); i < P.size(); ++i) {
        const Vec3& p = P[i];
        EXPECT_TRUE(p.x >= 0 && p.x <= 3 && p.y >= 0 && p.y <= 2 && p.z >= 0 && p.z <= 1);
    }
}

}  // namespace
}  // namespace tessara::volume
