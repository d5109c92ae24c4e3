// Shape-keeping mode of the optimiser phases: projection onto the input
// surface, crease and corner handling, and the topology rules of collapses.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "core/mesh3d/adjacency.hpp"
#include "core/mesh3d/optimize.hpp"
#include "core/mesh3d/surface_reference.hpp"
#include "fixtures.hpp"

using namespace tessara;
using namespace tessara::mesh3d;
using namespace mesh3d_test;

namespace {

// Cube [-1, 1]^3, each face an n x n grid with alternating diagonals,
// outward windings; face-interior vertices jittered within their face.
Surface cube(std::size_t n, double jitter, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::map<std::array<long, 3>, std::size_t> index;
    Surface s;
    auto vid = [&](std::array<long, 3> p) {
        auto [it, fresh] = index.emplace(p, s.V.size());
        if (fresh) {
            s.V.push_back({2.0 * double(p[0]) / double(n) - 1.0, 2.0 * double(p[1]) / double(n) - 1.0,
                           2.0 * double(p[2]) / double(n) - 1.0});
        }
        return it->second;
    };
    for (int axis = 0; axis < 3; ++axis) {
        for (long side : {0L, long(n)}) {
            int ua = (axis + 1) % 3, wa = (axis + 2) % 3;
            if (side == 0) std::swap(ua, wa);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    auto corner = [&](std::size_t di, std::size_t dj) {
                        std::array<long, 3> p{};
                        p[axis] = side;
                        p[ua] = long(i + di);
                        p[wa] = long(j + dj);
                        return vid(p);
                    };
                    const std::size_t a = corner(0, 0), b = corner(1, 0), c = corner(1, 1), d = corner(0, 1);
                    if ((i + j) % 2) {
                        s.T.push_back({a, b, c});
                        s.T.push_back({a, c, d});
                    } else {
                        s.T.push_back({a, b, d});
                        s.T.push_back({b, c, d});
                    }
                }
        }
    }
    for (Vec3& p : s.V) {
        double* c[3] = {&p.x, &p.y, &p.z};
        int on_face = 0;
        for (double* x : c) on_face += std::abs(std::abs(*x) - 1.0) < 1e-12;
        if (on_face != 1) continue;
        for (double* x : c)
            if (std::abs(std::abs(*x) - 1.0) >= 1e-12) *x += jitter * u(rng) / double(n);
    }
    return s;
}

// How many coordinates sit exactly on the cube's faces (1 on a face, 2 on
// an edge, 3 at a corner); 0 off the surface.
int on_cube(const Vec3& p) {
    const double m = std::max({std::abs(p.x), std::abs(p.y), std::abs(p.z)});
    if (std::abs(m - 1.0) > 1e-14) return 0;
    return (std::abs(std::abs(p.x) - 1.0) <= 1e-14) + (std::abs(std::abs(p.y) - 1.0) <= 1e-14) +
           (std::abs(std::abs(p.z) - 1.0) <= 1e-14);
}

}  // namespace

TEST(SurfaceReference, ClosestPointOnATriangleInEveryRegion) {
    const Vec3 a{0, 0, 0}, b{2, 0, 0}, c{0, 2, 0};
    struct Case {
        const char* name;
        Vec3 p, expected;
    } cases[] = {
        {"above the face", {0.5, 0.5, 3}, {0.5, 0.5, 0}},
        {"beyond corner a", {-1, -1, 1}, a},
        {"beyond corner b", {3, -0.5, 0}, b},
        {"beyond corner c", {-0.1, 5, -2}, c},
        {"beyond edge ab", {1, -1, 1}, {1, 0, 0}},
        {"beyond edge bc", {2, 2, 0}, {1, 1, 0}},
        {"beyond edge ca", {-1, 1, 0}, {0, 1, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Vec3 q = closest_point_on_triangle(k.p, a, b, c);
        EXPECT_NEAR(q.x, k.expected.x, 1e-15);
        EXPECT_NEAR(q.y, k.expected.y, 1e-15);
        EXPECT_NEAR(q.z, k.expected.z, 1e-15);
    }
    // A collinear triangle: the nearest point of its segments.
    const Vec3 q = closest_point_on_triangle({1, 1, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0});
    EXPECT_EQ(q, (Vec3{1, 0, 0}));
}

TEST(SurfaceReference, FindsTheCubesCreasesAndCorners) {
    const Surface s = cube(4, 0.0, 1);
    const SurfaceReference ref = build_surface_reference(s.V, s.T);
    EXPECT_EQ(ref.creases.size(), 12u * 4u);
    for (std::size_t v = 0; v < s.V.size(); ++v) {
        const int k = on_cube(s.V[v]);
        EXPECT_EQ(ref.vertex_kind[v], k == 3 ? kCornerVertex : k == 2 ? kCreaseVertex : kSurfaceVertex) << v;
    }
    // Projections land on the nearest face and the nearest crease.
    EXPECT_EQ(project_to_surface(ref, {0.3, -0.2, 1.7}), (Vec3{0.3, -0.2, 1.0}));
    EXPECT_EQ(project_to_crease(ref, {0.9, 0.25, 0.95}), (Vec3{1.0, 0.25, 1.0}));
}

// Many sweeps of smoothing on a jittered cube: nothing leaves the surface,
// edge vertices slide along their edge, corners stay, and the faces even out.
TEST(SmoothPhase, WithAShapeVerticesStayOnTheirFaceEdgeOrCorner) {
    Surface s = cube(5, 0.4, 7);
    const std::vector<Vec3> before = s.V;
    ShapeConstraint shape{build_surface_reference(s.V, s.T), {}};
    shape.kind = shape.ref.vertex_kind;
    std::size_t moves = 0;
    for (int i = 0; i < 10; ++i) moves += smooth_phase(s.V, s.T, 0, &shape);
    EXPECT_GT(moves, 0u);
    for (std::size_t v = 0; v < s.V.size(); ++v) {
        SCOPED_TRACE(v);
        ASSERT_EQ(on_cube(s.V[v]), on_cube(before[v]));
        if (on_cube(before[v]) == 3) {
            EXPECT_EQ(s.V[v], before[v]);
        }
        // An edge vertex keeps the two coordinates that put it on its edge.
        if (on_cube(before[v]) == 2) {
            int same = (s.V[v].x == before[v].x) + (s.V[v].y == before[v].y) + (s.V[v].z == before[v].z);
            EXPECT_GE(same, 2);
        }
    }
    for (const Tri& t : s.T) {
        const Vec3 n = tri_normal(s.V[t[0]], s.V[t[1]], s.V[t[2]]);
        const Vec3& p = s.V[t[0]];
        EXPECT_GT(dot(n, p), 0.0);  // still facing outwards
    }
}

// Without projection a closed shell shrinks under smoothing; with it the
// volume stays within the faceting error.
TEST(OptimizeMesh3D, KeepsACubesCornersEdgesAndVolume) {
    const Surface s = cube(6, 0.35, 11);
    for (std::size_t passes : {3, 20}) {
        SCOPED_TRACE(passes);
        const Mesh3DResult out =
            optimize_mesh_3d({s.V, s.T, std::vector<double>(s.V.size(), 0.3), 0, passes, 0.3});
        ASSERT_TRUE(well_formed(out.vertices, out.triangles));
        double vol = 0;
        for (const Tri& t : out.triangles)
            vol += dot(out.vertices[t[0]], cross(out.vertices[t[1]], out.vertices[t[2]])) / 6.0;
        EXPECT_NEAR(vol, 8.0, 1e-9);
        int corners = 0;
        for (const Vec3& p : out.vertices) {
            ASSERT_GT(on_cube(p), 0);
            corners += on_cube(p) == 3;
        }
        EXPECT_EQ(corners, 8);
    }
}

// Regression: collapsing an edge whose end points share a third neighbour
// (here the ring's third vertex) pinches a tube into non-manifold edges.
TEST(CollapsePhase, RefusesCollapsesThatBreakTheLinkCondition) {
    for (auto with_shape : {false, true}) {
        SCOPED_TRACE(with_shape);
        Surface s = cylinder(3, 2, 20.0);
        std::vector<double> H(s.V.size(), 100.0);
        ShapeConstraint shape{build_surface_reference(s.V, s.T), {}};
        shape.kind.assign(s.V.size(), kSurfaceVertex);
        const Surface before = s;
        EXPECT_EQ(collapse_phase(s.V, s.T, H, 0, 1.0, with_shape ? &shape : nullptr), 0u);
        EXPECT_EQ(s.T, before.T);
    }
}

// The smoothing rules hold with a shape too: a symmetric or protected
// centre stays, a move that would fold a triangle is refused, and a free
// off-centre vertex of a flat fan moves to the centroid (which is on the
// surface already).
TEST(SmoothPhase, WithAShapeKeepsTheFanCases) {
    const std::vector<Vec3>& square = kSquareRing;
    const std::vector<Vec3>& dart = kDartRing;
    struct Case {
        const char* name;
        Surface s;
        std::size_t nb;
        Vec3 expected;
    } cases[] = {
        {"free off-centre vertex moves to the centroid", fan({0.3, 0.1, 0}, square), 0, {0, 0, 0}},
        {"symmetric centre stays", fan({0, 0, 0}, square), 0, {0, 0, 0}},
        {"protected centre stays", fan({0.3, 0.1, 0}, square), 1, {0.3, 0.1, 0}},
        {"move would fold a triangle", fan({0, 0, 0}, dart), 0, {0, 0, 0}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShapeConstraint shape{build_surface_reference(c.s.V, c.s.T), {}};
        shape.kind = shape.ref.vertex_kind;
        EXPECT_EQ(shape.kind[0], kSurfaceVertex);
        smooth_phase(c.s.V, c.s.T, c.nb, &shape);
        EXPECT_NEAR(c.s.V[0].x, c.expected.x, 1e-15);
        EXPECT_NEAR(c.s.V[0].y, c.expected.y, 1e-15);
        EXPECT_EQ(c.s.V[0].z, 0.0);
    }
}
