#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "core/volume/delaunay3d.hpp"
#include "core/volume/predicates3d.hpp"
#include "volume/fixtures.hpp"

namespace tessara::volume {
namespace {

using predicates3d::orient_3d;

std::set<std::size_t> used_vertices(const Delaunay3D& d) {
    std::set<std::size_t> used;
    for (const Tet& t : d.extract_tets()) used.insert(t.begin(), t.end());
    return used;
}

// Every point that is not an exact copy of an earlier-inserted one must be a
// vertex of the result.
void expect_all_distinct_points_used(const std::vector<Vec3>& pts, const Delaunay3D& d) {
    const auto used = used_vertices(d);
    std::set<std::tuple<double, double, double>> seen;
    std::set<std::tuple<double, double, double>> used_pos;
    for (std::size_t v : used) used_pos.insert({pts[v].x, pts[v].y, pts[v].z});
    for (std::size_t i = 0; i < pts.size(); ++i) {
        EXPECT_TRUE(used_pos.count({pts[i].x, pts[i].y, pts[i].z})) << "point " << i << " missing";
    }
}

double total_volume(const Delaunay3D& d) {
    double v = 0;
    for (const Tet& t : d.extract_tets())
        v += orient_3d(d.points[t[0]], d.points[t[1]], d.points[t[2]], d.points[t[3]]) / 6;
    return v;
}

struct Case {
    const char* name;
    std::vector<Vec3> points;
    double hull_volume;  // < 0: not checked
};

std::vector<Vec3> with_duplicates() {
    auto p = testing::random_points(120, 7);
    for (std::size_t i = 0; i < 40; ++i) p.push_back(p[(i * 37) % 120]);
    return p;
}

std::vector<Vec3> prism_points() {
    // Triangular prism sampled on its flat faces and edges.
    std::vector<Vec3> p;
    for (int i = 0; i <= 6; ++i)
        for (int j = 0; i + j <= 6; ++j)
            for (int k = 0; k <= 4; ++k) p.push_back({double(i), double(j), double(k)});
    return p;
}

// Integer points spread over +-2^25, some with a neighbour one unit away:
// ties and near-ties whose first-stage terms no longer fit in 53 bits.
std::vector<Vec3> wide_lattice() {
    std::mt19937 g(1);
    std::vector<Vec3> p;
    auto next = [&] { return double(int(g() % (1u << 26)) - (1 << 25)); };
    while (p.size() < 600) {
        const double x = next(), y = next(), z = next();
        p.push_back({x, y, z});
        if (g() % 4 == 0) p.push_back({x + 1, y, z});
        if (g() % 4 == 0) p.push_back({x, y + 1, z + 1});
    }
    return p;
}

class DelaunayCases : public ::testing::TestWithParam<Case> {};

TEST_P(DelaunayCases, InvariantsEmptySphereAndEveryPointUsed) {
    const Case& c = GetParam();
    Delaunay3D d(c.points);
    EXPECT_EQ(check_delaunay3d(d, true), "");
    expect_all_distinct_points_used(c.points, d);
    if (c.hull_volume >= 0) {
        EXPECT_NEAR(total_volume(d), c.hull_volume, 1e-9 * std::max(1.0, c.hull_volume));
    }
    const auto tets = d.extract_tets();
    std::set<std::array<std::size_t, 4>> keys;
    for (Tet t : tets) {
        std::sort(t.begin(), t.end());
        EXPECT_TRUE(keys.insert(t).second);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DelaunayCases,
    ::testing::Values(Case{"random", testing::random_points(400, 1), -1},
                      Case{"grid_cospherical", testing::grid_points(6, 5, 4), 5 * 4 * 3},
                      Case{"duplicates", with_duplicates(), -1},
                      Case{"box_surface_grid", testing::box_surface({0, 0, 0}, {2, 3, 4}, 5).vertices, 24},
                      Case{"prism", prism_points(), 18 * 4},
                      Case{"tiny_scale", testing::random_points(200, 3, 1e-5), -1},
                      Case{"sphere_surface", testing::sphere_surface({1, 2, 3}, 2, 8, 12).vertices, -1},
                      Case{"wide_lattice", wide_lattice(), -1}),
    [](const auto& info) { return std::string(info.param.name); });

std::set<std::array<std::size_t, 4>> tet_keys(const Delaunay3D& d) {
    std::set<std::array<std::size_t, 4>> keys;
    for (Tet t : d.extract_tets()) {
        std::sort(t.begin(), t.end());
        keys.insert(t);
    }
    return keys;
}

std::vector<Vec3> many_duplicates() {
    // Copies of every fifth point, some placed before their original, so the
    // copy the given order keeps is not always the first in curve order.
    auto p = testing::random_points(1500, 21);
    for (std::size_t i = 0; i < 1500; i += 5) p.push_back(p[i]);
    for (std::size_t i = 2; i < 600; i += 7) p[i] = p[i + 700];
    return p;
}

std::vector<Vec3> random_plus_lattice() {
    auto p = testing::random_points(1200, 4);
    const auto g = testing::grid_points(6, 6, 6);
    p.insert(p.end(), g.begin(), g.end());
    return p;
}

// Points near a sphere followed by its centre: the centre's cavity holds
// every tetrahedron, with hundreds of boundary vertices.
std::vector<Vec3> sphere_then_centre() {
    auto p = testing::sphere_surface({0, 0, 0}, 1, 14, 24).vertices;
    const auto r = testing::random_points(250, 5);
    for (const Vec3& q : r) p.push_back({q.x * 0.05 + 0.5, q.y * 0.05, q.z * 0.05});
    p.push_back({0, 0, 0});
    return p;
}

TEST(Delaunay3D, LargeCavitiesStayLinked) {
    const auto pts = sphere_then_centre();
    for (const InsertionOrder order : {InsertionOrder::given, InsertionOrder::automatic}) {
        const Delaunay3D d(pts, order);
        EXPECT_EQ(check_delaunay3d(d, true), "");
        expect_all_distinct_points_used(pts, d);
    }
}

// Integer points on two concentric spheres (every one of them cospherical
// with many others) inside a shuffled body-centred lattice.
std::vector<Vec3> cospherical_shells() {
    std::vector<Vec3> p;
    for (int x = -9; x <= 9; ++x)
        for (int y = -9; y <= 9; ++y)
            for (int z = -9; z <= 9; ++z) {
                const int r = x * x + y * y + z * z;
                if (r == 50 || r == 81) p.push_back({double(x), double(y), double(z)});
            }
    for (int i = -3; i <= 3; ++i)
        for (int j = -3; j <= 3; ++j)
            for (int k = -3; k <= 3; ++k) {
                p.push_back({double(i), double(j), double(k)});
                p.push_back({i + 0.5, j + 0.5, k + 0.5});
            }
    std::uint64_t s = 12345;
    for (std::size_t i = p.size() - 1; i > 0; --i) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        std::swap(p[i], p[(s >> 33) % (i + 1)]);
    }
    return p;
}

// Two layers of a square lattice (coplanar and cocircular everywhere) and
// one point above them.
std::vector<Vec3> flat_layers() {
    std::vector<Vec3> p;
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            for (int k = 0; k < 2; ++k) p.push_back({double(j), double(i), double(k)});
    p.push_back({7.5, 7.5, 5});
    return p;
}

// The curve-order build must give exactly the tetrahedra of the given order,
// also where ties leave several Delaunay tetrahedralisations to choose from.
TEST(Delaunay3D, AutomaticOrderGivesTheGivenOrderTetrahedra) {
    const std::vector<std::pair<const char*, std::vector<Vec3>>> inputs = {
        {"random", testing::random_points(3000, 9)},
        {"duplicates", many_duplicates()},
        {"lattice_ties", random_plus_lattice()},
        {"box_surface", testing::box_surface({0, 0, 0}, {2, 3, 4}, 12).vertices},
        {"tiny_scale", testing::random_points(800, 3, 1e-6)},
        {"cospherical_shells", cospherical_shells()},
        {"flat_layers", flat_layers()},
        {"grid", testing::grid_points(9, 8, 10)},
    };
    for (const auto& [name, pts] : inputs) {
        SCOPED_TRACE(name);
        const Delaunay3D fast(pts);
        const Delaunay3D given(pts, InsertionOrder::given);
        EXPECT_EQ(check_delaunay3d(fast, false), "");
        EXPECT_EQ(tet_keys(fast), tet_keys(given));
    }
}

TEST(Delaunay3D, FewerThanFourPointsGiveNothing) {
    for (std::size_t n = 0; n < 4; ++n) {
        Delaunay3D d(testing::random_points(n, 3));
        EXPECT_TRUE(d.tets.empty());
        EXPECT_TRUE(d.extract_tets().empty());
        EXPECT_EQ(d.reference_point, (Vec3{0, 0, 0}));
    }
}

TEST(Delaunay3D, FourPointsGiveOneTetAndFourGhosts) {
    Delaunay3D d({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    ASSERT_EQ(d.tets.size(), 5u);
    EXPECT_EQ(check_delaunay3d(d, true), "");
    const auto t = d.extract_tets();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_GT(orient_3d(d.points[t[0][0]], d.points[t[0][1]], d.points[t[0][2]], d.points[t[0][3]]), 0);
    // Two ghosts share a hull edge: their common face holds the vertex at infinity.
    const auto s = shared_face_indices(d.tets[1], d.tets[2]);
    ASSERT_TRUE(s.has_value());
    const auto f = tet_face(d.tets[1], s->first);
    EXPECT_TRUE(std::count(f.begin(), f.end(), NONE) == 1);
}

TEST(Delaunay3D, SecondCopyOfAPointIsSkipped) {
    std::vector<Vec3> p = {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0, 0, 4}, {1, 1, 1}, {1, 1, 1}};
    Delaunay3D d(p);
    const auto used = used_vertices(d);
    EXPECT_TRUE(used.count(4));
    EXPECT_FALSE(used.count(5));
    EXPECT_EQ(check_delaunay3d(d, true), "");
}

TEST(Delaunay3D, PointInHullFacePlaneIsInserted) {
    // The unit tetrahedron's face z = 0 gets a point inside it and one beyond
    // its edge in the same plane.
    std::vector<Vec3> p = {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0, 0, 4}, {1, 1, 0}, {3, 3, 0}};
    Delaunay3D d(p);
    EXPECT_EQ(check_delaunay3d(d, true), "");
    const auto used = used_vertices(d);
    EXPECT_TRUE(used.count(4));
    EXPECT_TRUE(used.count(5));
}

TEST(Delaunay3D, DegenerateInputsDoNotFail) {
    const std::vector<std::vector<Vec3>> inputs = {
        {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}},         // collinear
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.5, 0.3, 0}},     // coplanar
        {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},                    // coincident
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {NAN, 0, 0}, {INFINITY, 1, 1}},
        // Beyond the predicates' range, where their results can be NaN.
        testing::random_points(600, 8, 1e200),
        testing::random_points(600, 8, 1e-200),
    };
    for (const auto& p : inputs) {
        Delaunay3D d(p);
        EXPECT_EQ(check_delaunay3d(d, false), "");
        for (const Tet& t : d.extract_tets())
            for (std::size_t v : t) EXPECT_LT(v, p.size());
    }
}

TEST(Delaunay3D, InitialTetMatchesAllPairsScan) {
    // The pruned search must pick the same pair as the plain scan, ties
    // included (grids and sphere points have many equal diameters).
    const std::vector<std::vector<Vec3>> inputs = {
        testing::random_points(300, 11), testing::grid_points(4, 4, 4), with_duplicates(),
        testing::sphere_surface({0, 0, 0}, 1, 10, 16).vertices,
        {{1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}}};
    for (const auto& pts : inputs) {
        std::size_t ba = 0, bb = 1;
        double best = 0;
        for (std::size_t i = 0; i < pts.size(); ++i)
            for (std::size_t j = i + 1; j < pts.size(); ++j) {
                const double dx = pts[j].x - pts[i].x, dy = pts[j].y - pts[i].y, dz = pts[j].z - pts[i].z;
                const double d = dx * dx + dy * dy + dz * dz;
                if (d > best) best = d, ba = i, bb = j;
            }
        std::vector<std::size_t> ids(pts.size());
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
        const auto init = initial_tetrahedron(pts, ids);
        ASSERT_TRUE(init.has_value());
        EXPECT_EQ((*init)[0], ba);
        EXPECT_EQ((*init)[1], bb);
    }
}

TEST(Delaunay3D, AllocReusesDeadSlots) {
    Delaunay3D d(testing::random_points(20, 5));
    const std::size_t n = d.tets.size();
    d.release_tet(3);
    EXPECT_TRUE(d.is_free(3));
    DelaunayTet r;
    r.vertices = {0, 1, 2, 3};
    EXPECT_EQ(d.alloc_tet(r), 3u);
    EXPECT_EQ(d.alloc_tet(r), n);
}

}  // namespace
}  // namespace tessara::volume
