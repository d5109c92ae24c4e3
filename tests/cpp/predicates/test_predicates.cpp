// Exact predicates checked against an independent big-integer evaluation on
// near-degenerate, degenerate and random inputs, plus the volume wrappers'
// sign conventions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/predicates/predicates.hpp"
#include "core/volume/predicates3d.hpp"
#include "predicates/exact_reference.hpp"

namespace {

using tessara::test::Pt;
namespace pr = tessara::predicates;

int sign_of(double x) { return (x > 0) - (x < 0); }

enum class Kind { Orient2d, Incircle, Orient3d, Insphere };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Orient2d: return "orient2d";
        case Kind::Incircle: return "incircle";
        case Kind::Orient3d: return "orient3d";
        case Kind::Insphere: return "insphere";
    }
    return "?";
}

std::size_t arity(Kind k) {
    switch (k) {
        case Kind::Orient2d: return 3;
        case Kind::Incircle: return 4;
        case Kind::Orient3d: return 4;
        case Kind::Insphere: return 5;
    }
    return 0;
}

double predicate(Kind k, const std::vector<Pt>& p) {
    switch (k) {
        case Kind::Orient2d: return pr::orient2d(p[0].data(), p[1].data(), p[2].data());
        case Kind::Incircle: return pr::incircle(p[0].data(), p[1].data(), p[2].data(), p[3].data());
        case Kind::Orient3d: return pr::orient3d(p[0].data(), p[1].data(), p[2].data(), p[3].data());
        case Kind::Insphere:
            return pr::insphere(p[0].data(), p[1].data(), p[2].data(), p[3].data(), p[4].data());
    }
    return 0;
}

int reference(Kind k, const std::vector<Pt>& p) {
    switch (k) {
        case Kind::Orient2d: return tessara::test::ref_orient2d(p[0], p[1], p[2]);
        case Kind::Incircle: return tessara::test::ref_incircle(p[0], p[1], p[2], p[3]);
        case Kind::Orient3d: return tessara::test::ref_orient3d(p[0], p[1], p[2], p[3]);
        case Kind::Insphere: return tessara::test::ref_insphere(p[0], p[1], p[2], p[3], p[4]);
    }
    return 0;
}

// The same determinants in plain doubles: what the predicates must beat.
double naive(Kind k, const std::vector<Pt>& p) {
    const Pt& l = p.back();
    auto d = [&](std::size_t i, std::size_t c) { return p[i][c] - l[c]; };
    switch (k) {
        case Kind::Orient2d: return d(0, 0) * d(1, 1) - d(0, 1) * d(1, 0);
        case Kind::Incircle: {
            double lift[3];
            for (std::size_t i = 0; i < 3; ++i) lift[i] = d(i, 0) * d(i, 0) + d(i, 1) * d(i, 1);
            return lift[0] * (d(1, 0) * d(2, 1) - d(2, 0) * d(1, 1)) +
                   lift[1] * (d(2, 0) * d(0, 1) - d(0, 0) * d(2, 1)) +
                   lift[2] * (d(0, 0) * d(1, 1) - d(1, 0) * d(0, 1));
        }
        case Kind::Orient3d:
            return d(0, 0) * (d(1, 1) * d(2, 2) - d(1, 2) * d(2, 1)) -
                   d(0, 1) * (d(1, 0) * d(2, 2) - d(1, 2) * d(2, 0)) +
                   d(0, 2) * (d(1, 0) * d(2, 1) - d(1, 1) * d(2, 0));
        case Kind::Insphere: {
            double m[4][4];
            for (std::size_t i = 0; i < 4; ++i) {
                for (std::size_t c = 0; c < 3; ++c) m[i][c] = d(i, c);
                m[i][3] = d(i, 0) * d(i, 0) + d(i, 1) * d(i, 1) + d(i, 2) * d(i, 2);
            }
            auto det3 = [&](int r0, int r1, int r2, int c0, int c1, int c2) {
                return m[r0][c0] * (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) -
                       m[r0][c1] * (m[r1][c0] * m[r2][c2] - m[r1][c2] * m[r2][c0]) +
                       m[r0][c2] * (m[r1][c0] * m[r2][c1] - m[r1][c1] * m[r2][c0]);
            };
            return -m[0][3] * det3(1, 2, 3, 0, 1, 2) + m[1][3] * det3(0, 2, 3, 0, 1, 2) -
                   m[2][3] * det3(0, 1, 3, 0, 1, 2) + m[3][3] * det3(0, 1, 2, 0, 1, 2);
        }
    }
    return 0;
}

double ulps(double x, int k) {
    const double dir = k > 0 ? std::numeric_limits<double>::infinity()
                             : -std::numeric_limits<double>::infinity();
    for (int i = 0; i < std::abs(k); ++i) x = std::nextafter(x, dir);
    return x;
}

Pt transformed(const Pt& p, double scale, double offset) {
    return {p[0] * scale + offset, p[1] * scale + offset, p[2] * scale + offset};
}

// ---------------------------------------------------------------------------
// Ulp sweeps: the last point of a degenerate configuration is moved over a
// grid of single-ulp steps in x and y around a point that lies on (or within
// rounding of) the line / circle / plane / sphere of the others.

struct SweepCase {
    std::string name;
    Kind kind;
    std::vector<Pt> fixed;  // all points but the last
    Pt moving;
    double scale = 1.0;     // applied to every point, then offset added
    double offset = 0.0;
};

class UlpSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(UlpSweep, SignsMatchExactReference) {
    const SweepCase& c = GetParam();
    std::vector<Pt> pts;
    for (const Pt& p : c.fixed) pts.push_back(transformed(p, c.scale, c.offset));
    const Pt centre = transformed(c.moving, c.scale, c.offset);
    pts.push_back(centre);
    ASSERT_EQ(pts.size(), arity(c.kind));

    int naive_wrong = 0, signs_seen[3] = {0, 0, 0};
    for (int i = -12; i < 12; ++i) {
        for (int j = -12; j < 12; ++j) {
            pts.back() = {ulps(centre[0], i), ulps(centre[1], j), centre[2]};
            const int want = reference(c.kind, pts);
            ASSERT_EQ(sign_of(predicate(c.kind, pts)), want)
                << kind_name(c.kind) << " at ulp offset (" << i << ", " << j << ")";
            naive_wrong += sign_of(naive(c.kind, pts)) != want;
            ++signs_seen[want + 1];
        }
    }
    // The fixture must actually be hard: plain doubles get some signs wrong
    // and the exact answer changes sign inside the sweep.
    EXPECT_GT(naive_wrong, 0);
    EXPECT_GT(signs_seen[0], 0);
    EXPECT_GT(signs_seen[2], 0);
}

const double R40 = 0x1p40;  // a radius large enough that differences round

INSTANTIATE_TEST_SUITE_P(
    Predicates, UlpSweep,
    ::testing::Values(
        SweepCase{"orient2d_line", Kind::Orient2d, {{12, 12, 0}, {24, 24, 0}}, {0.5, 0.5, 0}},
        // Differences of 3e15 and 0.3 round: exercises the tail stages.
        SweepCase{"orient2d_line_mixed_magnitudes",
                  Kind::Orient2d,
                  {{-3e15, -1e15, 0}, {3e15, 1e15, 0}},
                  {0.3, 0.1, 0}},
        SweepCase{"orient2d_line_tiny", Kind::Orient2d, {{12, 12, 0}, {24, 24, 0}}, {0.5, 0.5, 0},
                  0x1p-120},
        SweepCase{"incircle_unit_circle",
                  Kind::Incircle,
                  {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}},
                  {0.6, 0.8, 0}},
        SweepCase{"incircle_large_radius",
                  Kind::Incircle,
                  {{R40, 0, 0}, {0, R40, 0}, {-R40, 0, 0}},
                  {0.6 * R40, 0.8 * R40, 0}},
        // Coordinates 1 and about 2^59 share a binary point across 60 bits,
        // the widest span settled on integers: differences near 2^60 must
        // not overflow there.
        SweepCase{"incircle_integer_window_edge",
                  Kind::Incircle,
                  {{1, 0x1p-59, 0}, {0, 1, 0}, {-1, 0x1p-58, 0}},
                  {0.6, -0.8, 0},
                  0x1p59},
        SweepCase{"incircle_offset_1e15",
                  Kind::Incircle,
                  {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}},
                  {0.6, 0.8, 0},
                  1e12, 1e15},
        // Circle of radius 1e15 through the origin; the moving point sits on
        // it next to the origin, so the differences round.
        SweepCase{"incircle_mixed_magnitudes",
                  Kind::Incircle,
                  {{0, 0, 0}, {2e15, 0, 0}, {1e15, 1e15, 0}},
                  {5e-16, 1, 0}},
        SweepCase{"incircle_tiny", Kind::Incircle, {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}},
                  {0.6, 0.8, 0}, 0x1p-120},
        SweepCase{"orient3d_plane",
                  Kind::Orient3d,
                  {{12, 12, 12}, {24, 24, 24}, {1, 7, 3}},
                  {0.5, 0.5, 0.5}},
        SweepCase{"orient3d_plane_mixed_magnitudes",
                  Kind::Orient3d,
                  {{-3e15, -1e15, -2e15}, {3e15, 1e15, 2e15}, {1, 7, 3}},
                  {0.3, 0.1, 0.2}},
        SweepCase{"insphere_unit_sphere",
                  Kind::Insphere,
                  {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}},
                  {0.6, 0.8, 0}},
        SweepCase{"insphere_large_radius",
                  Kind::Insphere,
                  {{R40, 0, 0}, {0, R40, 0}, {0, 0, R40}, {-R40, 0, 0}},
                  {0.6 * R40, 0.8 * R40, 0}},
        SweepCase{"insphere_offset_1e15",
                  Kind::Insphere,
                  {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}},
                  {0.6, 0.8, 0},
                  1e12, 1e15},
        // The ends of the supported range: the smallest magnitudes keep every
        // degree-5 product normal, the largest keep it finite.
        SweepCase{"insphere_near_min_coordinate",
                  Kind::Insphere,
                  {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}},
                  {0.6, 0.8, 0},
                  0x1p-125},
        SweepCase{"insphere_near_max_coordinate",
                  Kind::Insphere,
                  {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}},
                  {0.6, 0.8, 0},
                  0x1p165}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Exactly degenerate sets: integer grids (many collinear, cocircular,
// coplanar and cospherical tuples) under transforms that keep coordinates
// exact, including a large offset and both ends of the supported range.

struct GridTransform {
    const char* name;
    double scale;
    double offset;
};

class IntegerGrid : public ::testing::TestWithParam<GridTransform> {};

TEST_P(IntegerGrid, SignsAndZerosMatchExactReference) {
    const GridTransform t = GetParam();
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<int> coord(-2, 2);
    for (Kind k : {Kind::Orient2d, Kind::Incircle, Kind::Orient3d, Kind::Insphere}) {
        const bool planar = k == Kind::Orient2d || k == Kind::Incircle;
        int zeros = 0;
        for (int trial = 0; trial < 600; ++trial) {
            std::vector<Pt> pts;
            for (std::size_t i = 0; i < arity(k); ++i) {
                const Pt p{double(coord(rng)), double(coord(rng)), planar ? 0.0 : double(coord(rng))};
                pts.push_back(transformed(p, t.scale, t.offset));
            }
            const int want = reference(k, pts);
            ASSERT_EQ(sign_of(predicate(k, pts)), want) << kind_name(k) << " trial " << trial;
            zeros += want == 0;
        }
        EXPECT_GT(zeros, 0) << kind_name(k);
    }
}

INSTANTIATE_TEST_SUITE_P(Predicates, IntegerGrid,
                         ::testing::Values(GridTransform{"unit", 1.0, 0.0},
                                           // 1e15 + k/8 is exact: ulp(1e15) = 1/8.
                                           GridTransform{"offset_1e15", 0.125, 1e15},
                                           GridTransform{"tiny", 0x1p-125, 0.0},
                                           GridTransform{"huge", 0x1p160, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lattice points on x^2 + y^2 = 25 and x^2 + y^2 + z^2 = 9: every 4-subset is
// cocircular and every 5-subset cospherical, so both predicates must return
// exactly 0, also far from the origin.
TEST(Predicates, CocircularAndCosphericalLatticePointsGiveZero) {
    std::vector<Pt> circle, sphere;
    for (int x = -5; x <= 5; ++x) {
        for (int y = -5; y <= 5; ++y) {
            if (x * x + y * y == 25) circle.push_back({double(x), double(y), 0});
            for (int z = -3; z <= 3; ++z) {
                if (x * x + y * y + z * z == 9) sphere.push_back({double(x), double(y), double(z)});
            }
        }
    }
    ASSERT_EQ(circle.size(), 12u);
    ASSERT_EQ(sphere.size(), 30u);
    std::mt19937_64 rng(7);
    for (double offset : {0.0, 1e15}) {
        for (int trial = 0; trial < 400; ++trial) {
            std::vector<std::size_t> idx(circle.size());
            for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
            std::shuffle(idx.begin(), idx.end(), rng);
            Pt c[4];
            for (int i = 0; i < 4; ++i) c[i] = transformed(circle[idx[i]], 1.0, offset);
            EXPECT_EQ(pr::incircle(c[0].data(), c[1].data(), c[2].data(), c[3].data()), 0.0);

            std::vector<std::size_t> sidx(sphere.size());
            for (std::size_t i = 0; i < sidx.size(); ++i) sidx[i] = i;
            std::shuffle(sidx.begin(), sidx.end(), rng);
            Pt s[5];
            for (int i = 0; i < 5; ++i) s[i] = transformed(sphere[sidx[i]], 1.0, offset);
            EXPECT_EQ(pr::insphere(s[0].data(), s[1].data(), s[2].data(), s[3].data(), s[4].data()),
                      0.0);
        }
    }
}

// ---------------------------------------------------------------------------
// Randomised near-degenerate inputs over many magnitudes: points computed to
// lie on a random line / circle / plane / sphere (so they miss it by
// rounding), checked against the reference and for antisymmetry.

TEST(Predicates, RandomNearDegenerateInputsMatchReference) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 45);
    for (int trial = 0; trial < 1500; ++trial) {
        const double s = std::ldexp(1.0, exponent(rng));
        const double off = std::ldexp(unit(rng), exponent(rng));
        auto rnd = [&] { return Pt{unit(rng) * s + off, unit(rng) * s + off, unit(rng) * s + off}; };
        const Pt a = rnd(), b = rnd(), c = rnd(), d = rnd();
        const double t = unit(rng), u = unit(rng);
        auto along = [&](int k) { return a[k] + t * (b[k] - a[k]) + u * (c[k] - a[k]); };

        // Line (2-D) and plane (3-D).
        const Pt on_line{a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), 0};
        const Pt on_plane{along(0), along(1), along(2)};
        // Circle and sphere through points generated from a centre and radius.
        auto on_sphere = [&](double theta, double phi, bool flat) {
            const double r = s;
            return Pt{off + r * std::cos(theta) * (flat ? 1.0 : std::sin(phi)),
                      off + r * std::sin(theta) * (flat ? 1.0 : std::sin(phi)),
                      flat ? 0.0 : off + r * std::cos(phi)};
        };
        std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
        std::vector<Pt> circ, sph;
        for (int i = 0; i < 4; ++i) circ.push_back(on_sphere(angle(rng), 0, true));
        for (int i = 0; i < 5; ++i) sph.push_back(on_sphere(angle(rng), angle(rng) / 2, false));

        const std::vector<std::pair<Kind, std::vector<Pt>>> cases = {
            {Kind::Orient2d, {{a[0], a[1], 0}, {b[0], b[1], 0}, on_line}},
            {Kind::Incircle, circ},
            {Kind::Orient3d, {a, b, c, on_plane}},
            {Kind::Insphere, sph},
            {Kind::Insphere, {a, b, c, d, on_plane}},
        };
        for (const auto& [k, pts] : cases) {
            const int want = reference(k, pts);
            ASSERT_EQ(sign_of(predicate(k, pts)), want) << kind_name(k) << " trial " << trial;
            std::vector<Pt> swapped = pts;
            std::swap(swapped[0], swapped[1]);
            ASSERT_EQ(sign_of(predicate(k, swapped)), -want) << kind_name(k) << " trial " << trial;
        }
    }
}

// Away from degeneracy the value is the determinant itself, not just a sign.
TEST(Predicates, WellConditionedValuesApproximateTheDeterminant) {
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (Kind k : {Kind::Orient2d, Kind::Incircle, Kind::Orient3d, Kind::Insphere}) {
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<Pt> pts;
            for (std::size_t i = 0; i < arity(k); ++i) pts.push_back({unit(rng), unit(rng), unit(rng)});
            const double want = naive(k, pts);
            EXPECT_NEAR(predicate(k, pts), want, 1e-12 * (1.0 + std::fabs(want))) << kind_name(k);
        }
    }
}

// Non-finite input is outside the contract, but it must neither crash (the
// exact stages run on it) nor come back as a plausible sign.
TEST(Predicates, NanInputGivesNan) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (Kind k : {Kind::Orient2d, Kind::Incircle, Kind::Orient3d, Kind::Insphere}) {
        for (std::size_t which = 0; which < arity(k); ++which) {
            std::vector<Pt> pts = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, 0, 0}};
            pts.resize(arity(k));
            pts[which] = {nan, 0.5, 0.5};
            EXPECT_TRUE(std::isnan(predicate(k, pts))) << kind_name(k) << " NaN in point " << which;
        }
    }
}

// ---------------------------------------------------------------------------
// The volume wrappers' conventions.

using tessara::Vec3;
using tessara::volume::predicates3d::in_sphere;
using tessara::volume::predicates3d::orient_3d;

TEST(VolumeWrappers, Orient3dIsPositiveSixfoldVolumeForRightHandedTetrahedra) {
    const Vec3 o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    EXPECT_EQ(orient_3d(o, x, y, z), 1.0);  // volume 1/6
    EXPECT_EQ(orient_3d(o, y, x, z), -1.0);
    EXPECT_EQ(orient_3d(o, x, y, Vec3{5, -3, 0}), 0.0);
    const Vec3 a{1, 2, 3}, b{4, 1, 2}, c{2, 5, 1}, d{3, 3, 6};
    // ((b - a) x (c - a)) . (d - a) by hand: (3,-1,-1) x (1,3,-2) = (5,5,10); . (2,1,3) = 45.
    EXPECT_EQ(orient_3d(a, b, c, d), 45.0);
    EXPECT_EQ(orient_3d(b, a, c, d), -45.0);
}

TEST(VolumeWrappers, InSphereIsPositiveInsideForPositiveTetrahedra) {
    const Vec3 o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    ASSERT_GT(orient_3d(o, x, y, z), 0.0);
    // Circumsphere: centre (0.5, 0.5, 0.5), radius^2 = 0.75.
    const struct {
        Vec3 e;
        int sign;
    } table[] = {
        {{0.5, 0.5, 0.5}, 1}, {{0.25, 0.25, 0.25}, 1}, {{2, 2, 2}, -1}, {{-1, 0, 0}, -1},
        {{1, 1, 1}, 0},       {{1, 1, 0}, 0},          {{0, 1, 1}, 0},
        // (1, 1, 1) moved inwards / outwards by one ulp in x.
        {{std::nextafter(1.0, 0.0), 1, 1}, 1}, {{std::nextafter(1.0, 2.0), 1, 1}, -1},
    };
    for (const auto& row : table) {
        EXPECT_EQ(sign_of(in_sphere(o, x, y, z, row.e)), row.sign)
            << "e = (" << row.e.x << ", " << row.e.y << ", " << row.e.z << ")";
        // A negative tetrahedron reverses the sign.
        EXPECT_EQ(sign_of(in_sphere(o, y, x, z, row.e)), -row.sign);
    }
}

TEST(Predicates, SupportedRange) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double x;
        bool ok;
    } table[] = {
        {0.0, true},
        {-0.0, true},
        {1.0, true},
        {-1e15, true},
        {pr::MIN_COORDINATE, true},
        {-pr::MAX_COORDINATE, true},
        {std::nextafter(pr::MIN_COORDINATE, 0.0), false},
        {std::nextafter(pr::MAX_COORDINATE, inf), false},
        {1e-300, false},
        {std::numeric_limits<double>::denorm_min(), false},
        {inf, false},
        {-inf, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const auto& row : table) EXPECT_EQ(pr::in_supported_range(row.x), row.ok) << row.x;
}

}  // namespace
