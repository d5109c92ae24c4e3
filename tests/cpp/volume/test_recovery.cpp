#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/volume/bcc.hpp"
#include "core/volume/boundary_recovery.hpp"
#include "core/volume/face_census.hpp"
#include "core/volume/keys.hpp"
#include "core/volume/predicates3d.hpp"
#include "core/volume/steiner.hpp"
#include "volume/fixtures.hpp"

namespace tessara::volume {
namespace {

// Boundary vertices followed by lattice points, as the volume driver builds them.
std::vector<Vec3> with_lattice(const testing::Surface& s, double h) {
    auto pts = s.vertices;
    const auto lat = bcc_interior_points(s.vertices, s.triangles, h);
    pts.insert(pts.end(), lat.begin(), lat.end());
    return pts;
}

struct Shape {
    const char* name;
    testing::Surface surface;
    double h;
    bool expect_all;  // every missing triangle comes back
};

class RecoverShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(RecoverShapes, RecoversFacesAndKeepsTheStoreSound) {
    const Shape& s = GetParam();
    Delaunay3D d(with_lattice(s.surface, s.h));
    const std::vector<Tri>& tris = s.surface.triangles;
    std::size_t missing = 0;
    for (const Tri& t : tris) missing += !face_exists_in_tets(d, t[0], t[1], t[2]);
    const auto res = recover_faces(d, tris);
    EXPECT_EQ(res.faces_failed, res.failed_triangles.size());
    EXPECT_EQ(check_delaunay3d(d, false), "");
    std::size_t present = 0;
    for (const Tri& t : tris) present += face_exists_in_tets(d, t[0], t[1], t[2]);
    EXPECT_EQ(present + res.faces_failed, tris.size());
    std::printf("[ recovery ] %s: %zu missing, %zu recovered, %zu failed\n", s.name, missing,
                res.faces_recovered, res.faces_failed);
    if (s.expect_all) {
        EXPECT_EQ(res.faces_failed, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RecoverShapes,
    ::testing::Values(Shape{"box", testing::box_surface({0, 0, 0}, {3, 2, 2}, 3), 0.6, true},
                      Shape{"uv_sphere", testing::sphere_surface({0, 0, 0}, 1, 8, 12), 0.4, true},
                      // Quads flat only up to rounding: the hull keeps its
                      // convex diagonal, the other comes back under it.
                      Shape{"uv_sphere_fine", testing::sphere_surface({0, 0, 0}, 1, 12, 18), 0.3, true},
                      Shape{"bumpy_sphere", testing::bumpy_sphere({0, 0, 0}, 1, 10, 14), 0.35, true},
                      Shape{"bumpy_sphere_fine", testing::bumpy_sphere({0, 0, 0}, 1, 16, 24), 0.2, false},
                      Shape{"flat_box", testing::box_surface({0, 0, 0}, {4, 4, 0.5}, 4), 0.3, true},
                      // Some side fills here overlap their neighbours; they
                      // must be refused, not committed.
                      Shape{"torus", testing::torus_surface(2, 0.7, 24, 12), 0.35, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recovery, PiercedTriangleIsRecovered) {
    // The short edge d-e pierces triangle (a, b, c), so the Delaunay
    // tetrahedralisation lacks that face; recovery must rebuild the cavity
    // around the edge on both sides of the plane.
    const std::vector<Vec3> pts = {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {1, 1, 0.3}, {1, 1, -0.3},
                                   {9, 9, 9}, {-9, 9, -9}};
    Delaunay3D d(pts);
    ASSERT_FALSE(face_exists_in_tets(d, 0, 1, 2));
    double before = 0;
    for (const Tet& t : d.extract_tets())
        before += predicates3d::orient_3d(pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]]);
    const auto res = recover_faces(d, {{0, 1, 2}});
    EXPECT_EQ(res.faces_recovered, 1u);
    EXPECT_EQ(res.faces_failed, 0u);
    EXPECT_TRUE(face_exists_in_tets(d, 0, 1, 2));
    EXPECT_EQ(check_delaunay3d(d, false), "");
    double after = 0;
    for (const Tet& t : d.extract_tets()) {
        const double o = predicates3d::orient_3d(pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]]);
        EXPECT_GT(o, 0);
        after += o;
    }
    EXPECT_NEAR(after, before, 1e-9);
}

TEST(Recovery, SwappedDiagonalIsFlippedBack) {
    // A quad a-b-c-d whose two boundary triangles share the diagonal the
    // Delaunay step did not choose: nothing pierces either triangle, so only
    // a flip of the other diagonal brings them back.
    struct Case {
        const char* name;
        double lift;                // height of c above the plane of a, b, d
        std::vector<Vec3> others;   // apexes; a low one keeps the fold out of the Delaunay step
    };
    const Case cases[] = {
        {"flat interior quad (4-4)", 0.0, {{0.4, 0.6, 1}, {0.6, 0.4, -1}}},
        {"flat hull quad (hull 2-2)", 0.0, {{0.4, 0.6, 1}}},
        {"folded interior quad (2-3 / 3-2)", 0.05, {{0.4, 0.6, 0.4}, {1.8, 0.4, -0.4}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Vec3> pts = {{0, 0, 0}, {1, 0, 0}, {1, 1, c.lift}, {0, 1, 0}};
        pts.insert(pts.end(), c.others.begin(), c.others.end());
        Delaunay3D d(pts);
        const std::vector<Tri> diag02 = {{0, 1, 2}, {0, 2, 3}}, diag13 = {{0, 1, 3}, {1, 2, 3}};
        const bool has02 = face_exists_in_tets(d, 0, 1, 2) && face_exists_in_tets(d, 0, 2, 3);
        const bool has13 = face_exists_in_tets(d, 0, 1, 3) && face_exists_in_tets(d, 1, 2, 3);
        ASSERT_NE(has02, has13);
        const std::vector<Tri>& want = has02 ? diag13 : diag02;
        double before = 0;
        for (const Tet& t : d.extract_tets())
            before += predicates3d::orient_3d(pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]]);
        const auto res = recover_faces(d, want);
        EXPECT_EQ(res.faces_failed, 0u);
        EXPECT_EQ(res.faces_recovered, 1u);  // the second comes with the first
        for (const Tri& t : want) EXPECT_TRUE(face_exists_in_tets(d, t[0], t[1], t[2]));
        EXPECT_EQ(check_delaunay3d(d, false), "");
        double after = 0;
        for (const Tet& t : d.extract_tets()) {
            const double o = predicates3d::orient_3d(pts[t[0]], pts[t[1]], pts[t[2]], pts[t[3]]);
            EXPECT_GT(o, 0);
            after += o;
        }
        EXPECT_NEAR(after, before, 1e-12);
    }
}

// Winding number of a closed triangulated surface around q (sum of the
// triangles' signed solid angles over 4 pi).
double winding(const std::vector<Vec3>& P, const std::vector<Tri>& tris, const Vec3& q) {
    double total = 0;
    for (const Tri& t : tris) {
        Vec3 r[3];
        double len[3];
        for (int k = 0; k < 3; ++k) {
            r[k] = {P[t[k]].x - q.x, P[t[k]].y - q.y, P[t[k]].z - q.z};
            len[k] = std::sqrt(r[k].x * r[k].x + r[k].y * r[k].y + r[k].z * r[k].z);
        }
        auto dot = [](const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
        const Vec3 c{r[1].y * r[2].z - r[1].z * r[2].y, r[1].z * r[2].x - r[1].x * r[2].z,
                     r[1].x * r[2].y - r[1].y * r[2].x};
        const double den = len[0] * len[1] * len[2] + dot(r[0], r[1]) * len[2] + dot(r[0], r[2]) * len[1] +
                           dot(r[1], r[2]) * len[0];
        total += 2 * std::atan2(dot(r[0], c), den);
    }
    return total / (4 * std::acos(-1.0));
}

// A triangular prism whose top is turned by 30 degrees, each side quad cut
// by its reflex diagonal: no tetrahedralisation of its six vertices has all
// eight triangles, so recovery must add a point, strictly inside.
// `reflex` false cuts the other diagonals: a convex solid, no point needed.
std::vector<Tri> twisted_prism(std::vector<Vec3>& pts, bool reflex, double scale, Vec3 shift) {
    const double pi = std::acos(-1.0);
    pts.clear();
    for (int level = 0; level < 2; ++level)
        for (int i = 0; i < 3; ++i) {
            const double a = 2 * pi * i / 3 + (level ? pi / 6 : 0);
            pts.push_back(
                {shift.x + scale * std::cos(a), shift.y + scale * std::sin(a), shift.z + scale * 1.2 * level});
        }
    std::vector<Tri> tris = {{0, 2, 1}, {3, 4, 5}};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t b0 = i, b1 = (i + 1) % 3, t0 = 3 + i, t1 = 3 + (i + 1) % 3;
        if (reflex) {
            tris.push_back({b0, b1, t1});
            tris.push_back({b0, t1, t0});
        } else {
            tris.push_back({b0, b1, t0});
            tris.push_back({b1, t1, t0});
        }
    }
    return tris;
}

TEST(Recovery, TwistedPrismGetsOneInteriorPoint) {
    struct Case {
        bool reflex;
        double scale;
        Vec3 shift;
    };
    for (const Case& c : {Case{true, 1, {0, 0, 0}}, Case{true, 1e-6, {3e-6, 0, 0}}, Case{true, 1e5, {1e5, -2e5, 0}},
                          Case{false, 1, {0, 0, 0}}}) {
        SCOPED_TRACE(c.scale);
        std::vector<Vec3> pts;
        const auto tris = twisted_prism(pts, c.reflex, c.scale, c.shift);
        Delaunay3D d(pts);
        std::size_t missing = 0;
        for (const Tri& t : tris) missing += !face_exists_in_tets(d, t[0], t[1], t[2]);
        ASSERT_EQ(missing > 0, c.reflex);
        const auto res = recover_faces(d, tris);
        EXPECT_EQ(res.faces_failed, 0u);
        for (const Tri& t : tris) EXPECT_TRUE(face_exists_in_tets(d, t[0], t[1], t[2]));
        EXPECT_EQ(check_delaunay3d(d, false), "");
        ASSERT_EQ(d.points.size(), pts.size() + res.steiner_points);
        if (!c.reflex) {
            EXPECT_EQ(res.steiner_points, 0u);
            continue;
        }
        ASSERT_GE(res.steiner_points, 1u);
        // Every added point strictly inside: off every boundary plane and
        // wound once (outside points would be wound zero times).
        for (std::size_t i = pts.size(); i < d.points.size(); ++i) {
            EXPECT_NEAR(std::fabs(winding(d.points, tris, d.points[i])), 1.0, 1e-9);
            for (const Tri& t : tris)
                EXPECT_NE(predicates3d::orient_3d(pts[t[0]], pts[t[1]], pts[t[2]], d.points[i]), 0.0);
        }
    }
}

TEST(Recovery, KernelPointIsTheDeepestInteriorPoint) {
    // A box wound either way (kernel_point reads the tetrahedron face order:
    // inside on the negative side): the centre, at any scale; the box turned
    // inside out has no kernel.
    for (double scale : {1.0, 1e-7, 1e6}) {
        SCOPED_TRACE(scale);
        auto s = testing::box_surface({scale, 0, 0}, {3 * scale, 4 * scale, 2 * scale}, 2);
        std::vector<std::array<std::size_t, 3>> faces;
        for (const Tri& t : s.triangles) faces.push_back({t[0], t[1], t[2]});
        const Vec3 probe{2 * scale, 2 * scale, scale};
        const auto& V = s.vertices;
        if (predicates3d::orient_3d(V[faces[0][0]], V[faces[0][1]], V[faces[0][2]], probe) > 0)
            for (auto& f : faces) std::swap(f[1], f[2]);
        const auto k = kernel_point(s.vertices, faces);
        ASSERT_TRUE(k.has_value());
        EXPECT_NEAR(k->x, 2 * scale, 1e-6 * scale);
        EXPECT_NEAR(k->z, scale, 1e-6 * scale);
        EXPECT_GT(k->y, 0.99 * scale);  // any height with the largest ball
        EXPECT_LT(k->y, 3.01 * scale);
        for (auto& f : faces) std::swap(f[1], f[2]);
        EXPECT_FALSE(kernel_point(s.vertices, faces).has_value());
    }
}

// The simplex behind kernel points against closed forms and sampling: a
// tetrahedron's largest inner ball is its insphere (centre the face-area
// weighted mean of the corners, radius 3 V / total area), unique, so a pivot
// that lost optimality or feasibility shows; on the hull of random points
// (some ninety faces, many pivots) no sampled point lies deeper.
TEST(Recovery, DeepestPointIsTheLargestInnerBall) {
    auto dist = [](const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& x) {
        const Vec3 u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
        const Vec3 n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
        // Positive on the inner side (where orient_3d(a, b, c, x) < 0).
        return -(n.x * (x.x - a.x) + n.y * (x.y - a.y) + n.z * (x.z - a.z)) / std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    };
    using Faces = std::vector<std::array<std::size_t, 3>>;
    auto inward = [](const std::vector<Vec3>& P, Faces faces, const Vec3& inside) {
        for (auto& f : faces)
            if (predicates3d::orient_3d(P[f[0]], P[f[1]], P[f[2]], inside) > 0) std::swap(f[1], f[2]);
        return faces;
    };
    for (const auto& [scale, shift] : {std::pair{1.0, Vec3{0, 0, 0}}, std::pair{1e-6, Vec3{2e-6, 0, 1e-6}},
                                       std::pair{1e4, Vec3{-3e4, 1e5, 0}}}) {
        SCOPED_TRACE(scale);
        std::vector<Vec3> P;
        for (const Vec3& q : {Vec3{0, 0, 0}, Vec3{4, 0.5, 0}, Vec3{1, 3, 0.2}, Vec3{1.5, 1, 2.5}})
            P.push_back({shift.x + scale * q.x, shift.y + scale * q.y, shift.z + scale * q.z});
        const Vec3 centroid{(P[0].x + P[1].x + P[2].x + P[3].x) / 4, (P[0].y + P[1].y + P[2].y + P[3].y) / 4,
                            (P[0].z + P[1].z + P[2].z + P[3].z) / 4};
        const Faces faces = inward(P, {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}}, centroid);
        // Face k is opposite corner k.
        double area[4], total = 0;
        Vec3 centre{0, 0, 0};
        for (int k = 0; k < 4; ++k) {
            const Vec3 &a = P[faces[k][0]], &b = P[faces[k][1]], &c = P[faces[k][2]];
            const Vec3 u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
            const Vec3 n{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
            area[k] = 0.5 * std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
            total += area[k];
            centre = {centre.x + area[k] * P[k].x, centre.y + area[k] * P[k].y, centre.z + area[k] * P[k].z};
        }
        centre = {centre.x / total, centre.y / total, centre.z / total};
        const double radius = std::fabs(predicates3d::orient_3d(P[0], P[1], P[2], P[3])) / 6 * 3 / total;
        double depth = 0;
        const auto p = deepest_point(P, faces, &depth);
        ASSERT_TRUE(p.has_value());
        EXPECT_NEAR(depth, radius, 1e-9 * scale);
        EXPECT_NEAR(p->x, centre.x, 1e-9 * scale);
        EXPECT_NEAR(p->y, centre.y, 1e-9 * scale);
        EXPECT_NEAR(p->z, centre.z, 1e-9 * scale);
    }
    {
        const auto pts = testing::random_points(300, 11);
        Delaunay3D d(pts);
        Faces hull;
        for (std::size_t t = 0; t < d.tets.size(); ++t)
            if (d.is_live(t) && d.tets[t].is_ghost()) hull.push_back({d.tets[t].vertices[0], d.tets[t].vertices[1], d.tets[t].vertices[2]});
        ASSERT_GT(hull.size(), 50u);
        Vec3 mean{0, 0, 0};
        for (const Vec3& q : pts) mean = {mean.x + q.x / 300, mean.y + q.y / 300, mean.z + q.z / 300};
        hull = inward(pts, hull, mean);
        double depth = 0;
        const auto p = deepest_point(pts, hull, &depth);
        ASSERT_TRUE(p.has_value());
        ASSERT_GT(depth, 0);
        auto worst = [&](const Vec3& x) {
            double m = 1e300;
            for (const auto& f : hull) m = std::min(m, dist(pts[f[0]], pts[f[1]], pts[f[2]], x));
            return m;
        };
        EXPECT_NEAR(worst(*p), depth, 1e-9);
        // Sampled points near the answer (and the input points) are no deeper.
        std::uint64_t state = 7;
        auto unit = [&state] {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            return double(state >> 11) / double(1ull << 53) - 0.5;
        };
        for (int i = 0; i < 2000; ++i) {
            const double r = i < 1000 ? 0.2 * depth : 2 * depth;
            const Vec3 x{p->x + r * unit(), p->y + r * unit(), p->z + r * unit()};
            EXPECT_LE(worst(x), depth + 1e-12);
        }
    }
}

TEST(Recovery, NothingMissingChangesNothing) {
    Delaunay3D d({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    const auto before = d.tets;
    const auto res = recover_faces(d, {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}});
    EXPECT_EQ(res.faces_recovered, 0u);
    EXPECT_EQ(res.faces_failed, 0u);
    EXPECT_EQ(d.tets, before);
}

TEST(Recovery, ManyMissingAreAllAttempted) {
    // A quarter of the triangles missing once made recovery give up without
    // trying; each must now be tried, and the store must stay sound.
    const auto pts = testing::random_points(60, 4);
    Delaunay3D d(pts);
    std::vector<Tri> all;
    for (std::size_t t = 0; t < d.tets.size() && all.size() < 75; ++t) {
        if (!d.is_live(t) || d.tets[t].is_ghost()) continue;
        const auto& v = d.tets[t].vertices;
        all.push_back({v[0], v[1], v[2]});
    }
    for (std::size_t i = 0; all.size() < 100; ++i) {
        const Tri t{i % 60, (i * 7 + 1) % 60, (i * 13 + 2) % 60};
        if (t[0] != t[1] && t[1] != t[2] && t[0] != t[2] && !face_exists_in_tets(d, t[0], t[1], t[2]))
            all.push_back(t);
    }
    const auto res = recover_faces(d, all);
    EXPECT_GT(res.faces_recovered, 0u);
    EXPECT_EQ(check_delaunay3d(d, false), "");
    std::size_t present = 0;
    for (const Tri& t : all) present += face_exists_in_tets(d, t[0], t[1], t[2]);
    EXPECT_EQ(present + res.faces_failed, all.size());
}

TEST(Recovery, SideWithoutVerticesSucceedsOnlyWhenItHasNoFaces) {
    const std::vector<Vec3> P = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    EXPECT_TRUE(delaunize_cavity_side(P, {0, 1, 2}, {}, {}, Side::Positive).ok);
    const auto r = delaunize_cavity_side(P, {0, 1, 2}, {}, {SideFace{NONE, {0, 1, 3}}}, Side::Positive);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.missing, (std::array<std::size_t, 3>{0, 1, 3}));
    // One apex above the target: one tetrahedron, positively oriented.
    const auto one = delaunize_cavity_side(P, {0, 1, 2}, {3}, {}, Side::Positive);
    ASSERT_TRUE(one.ok);
    ASSERT_EQ(one.tets.size(), 1u);
}

// Recovery's face table against an ordinary map: counts that go up, down,
// to zero and below, ghost faces (the infinite vertex), and enough distinct
// faces to make the table rebuild itself several times.
TEST(FaceCensus, AgreesWithAMapThroughRebuilds) {
    std::map<FaceKey, int> ref;
    FaceCensus census(8);
    std::uint64_t state = 12345;
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    for (int step = 0; step < 120000; ++step) {
        std::size_t v[3] = {next() % 400, next() % 400, next() % 400};
        if (next() % 16 == 0) v[2] = NONE;
        std::sort(v, v + 3);
        const FaceKey k{v[0], v[1], v[2]};
        const int delta = static_cast<int>(next() % 3) - 1;
        census.add(k, delta);
        ref[k] += delta;
        if (step % 9973 == 0) {
            for (const auto& [key, count] : ref) ASSERT_EQ(census.has(key), count > 0) << "step " << step;
        }
    }
    for (const auto& [key, count] : ref) EXPECT_EQ(census.has(key), count > 0);
    EXPECT_GT(census.capacity(), 8u);
}

}  // namespace
}  // namespace tessara::volume
