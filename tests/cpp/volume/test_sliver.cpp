/*
 * Exercises remove_slivers on two fixtures: a unit box holding a Delaunay sliver made of four
 * interior points, and a fixed 37-tetrahedron cut of a torus mesh with a sliver folded along a
 * boundary edge. Each test first flips or checks tetrahedra so they are positively oriented, then
 * snapshots volume and single-use faces in a Mend. It runs the removal in place and checks that no
 * thin tetrahedron remains and the Mend invariants still hold. Further tests cover a sliver-free
 * mesh, which must stay untouched, and min_dihedral_deg against known angles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "core/volume/delaunay3d.hpp"
#include "core/volume/keys.hpp"
#include "core/volume/predicates3d.hpp"
#include "core/volume/sliver.hpp"

namespace tessara::volume {
namespace {

using predicates3d::orient_3d;

struct SliverCase {
    const char* name;
    std::size_t n_fixed;  // 8: the sliver's corners may move; 12: they may not
    // Multiplies every coordinate before the shift, so one fixture is tested at tiny, unit and
    // huge sizes and far from the origin.
    double scale;
    Vec3 shift;
};

// A unit box (corners 0..7, the boundary) around four interior points that
// lie almost on a circle, alternately lifted a little: the Delaunay
// tetrahedralisation holds them as one sliver, with no boundary vertex.
std::vector<Vec3> sliver_in_box(const SliverCase& c) {
    std::vector<Vec3> p;
    // Corner i takes bit 0 as x, bit 1 as y and bit 2 as z, so i = 6 gives (0, 1, 1).
    for (int i = 0; i < 8; ++i) p.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
    // The four inner points are the corners of a 0.16 square around the box centre; one diagonal
    // pair sits at z 0.50, the other at 0.51.
    p.push_back({0.42, 0.42, 0.50});
    p.push_back({0.58, 0.58, 0.50});
    p.push_back({0.42, 0.58, 0.51});
    p.push_back({0.58, 0.42, 0.51});
    for (Vec3& q : p) q = {q.x * c.scale + c.shift.x, q.y * c.scale + c.shift.y, q.z * c.scale + c.shift.z};
    return p;
}

// orient_3d is six times the signed volume, so the sum is the signed total; a negatively oriented
// tetrahedron would subtract.
double volume_of(const std::vector<Vec3>& P, const std::vector<Tet>& tets) {
    double v = 0;
    for (const Tet& t : tets) v += orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) / 6;
    return v;
}

// For each tetrahedron, the face opposite corner k is built by dropping t[k]. An interior face of
// a conforming mesh is counted twice, and a face on the outer surface once.
std::map<FaceKey, int> face_counts(const std::vector<Tet>& tets) {
    std::map<FaceKey, int> m;
    for (const Tet& t : tets)
        for (int k = 0; k < 4; ++k) {
            std::size_t f[3], n = 0;
            for (int j = 0; j < 4; ++j)
                if (j != k) f[n++] = t[j];
            ++m[face_key(f[0], f[1], f[2])];
        }
    return m;
}

// Only tetrahedra touching at least one vertex at index n_b or above count, so thin tetrahedra
// made purely of boundary vertices are ignored; thin means a smallest dihedral angle below 5
// degrees.
std::size_t thin_with_inner_vertex(const std::vector<Vec3>& P, const std::vector<Tet>& tets, std::size_t n_b) {
    std::size_t n = 0;
    for (const Tet& t : tets)
        if (std::any_of(t.begin(), t.end(), [&](std::size_t v) { return v >= n_b; }) &&
            min_dihedral_deg(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) < 5)
            ++n;
    return n;
}

// A mend keeps the fixed vertices in place and appends its points; every
// tetrahedron is positive under the exact test, they fill the same volume,
// conform, and have the same outer faces (the boundary is untouched).
class Mend {
public:
    // Keeps a copy of the input points, the total volume and the set of faces used once, so that a
    // later mesh can be compared against them.
    Mend(const std::vector<Vec3>& P, const std::vector<Tet>& tets) : input_(P), vol_(volume_of(P, tets)) {
        for (const auto& [f, n] : face_counts(tets))
            if (n == 1) hull_[f] = 1;
    }
    void check(const std::vector<Vec3>& P, const std::vector<Tet>& tets, std::size_t n_fixed,
               std::size_t inserted) const {
        // Only the first n_fixed points must be bit-identical; later points may move, and inserted
        // points must be appended after all input points.
        for (std::size_t i = 0; i < n_fixed; ++i) EXPECT_EQ(P[i], input_[i]) << i;
        EXPECT_EQ(P.size(), input_.size() + inserted);
        // ASSERT leaves check at the first non-positive tetrahedron, skipping the later checks
        // that would only repeat the failure.
        for (const Tet& t : tets) ASSERT_GT(orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]), 0);
        // The tolerance is relative, so at scale 1e6 (volume near 1e18) it allows about 1e6 in
        // absolute terms.
        EXPECT_NEAR(volume_of(P, tets), vol_, 1e-12 * vol_);
        std::map<FaceKey, int> hull;
        for (const auto& [f, n] : face_counts(tets)) {
            // A face shared by three or more tetrahedra would mean overlap.
            ASSERT_LE(n, 2);
            if (n == 1) hull[f] = 1;
        }
        EXPECT_EQ(hull, hull_);
    }

private:
    std::vector<Vec3> input_;
    double vol_;
    std::map<FaceKey, int> hull_;
};

class SliverRemoval : public ::testing::TestWithParam<SliverCase> {};

TEST_P(SliverRemoval, MendsTheSliverKeepingOrientationBoundaryAndFixedVertices) {
    const SliverCase& c = GetParam();
    const std::vector<Vec3> input = sliver_in_box(c);
    std::vector<Vec3> P = input;
    // extract_tets is not relied on for orientation: swapping the last two corners flips the sign,
    // so remove_slivers receives positive tetrahedra. A tetrahedron with zero orientation stays as
    // it is.
    std::vector<Tet> tets = Delaunay3D(input).extract_tets();
    for (Tet& t : tets)
        if (orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) < 0) std::swap(t[2], t[3]);
    // The first eight points, the box corners, are the boundary.
    const std::size_t n_b = 8;
    ASSERT_GE(thin_with_inner_vertex(P, tets, n_b), 1u);  // the fixture holds the sliver
    const Mend mend(P, tets);

    // P and tets are rewritten in place; st reports slivers found and points inserted.
    const SliverStats st = remove_slivers(P, tets, n_b, c.n_fixed);

    EXPECT_GE(st.slivers, 1u);
    EXPECT_EQ(thin_with_inner_vertex(P, tets, n_b), 0u);
    // With n_fixed 12 the four sliver points are fixed too, so the sliver cannot be mended by
    // moving a vertex.
    if (c.n_fixed > n_b) {
        EXPECT_GE(st.inserted, 1u);  // nothing may move: a point goes in
    }
    mend.check(P, tets, c.n_fixed, st.inserted);
    // Every vertex is still used.
    std::vector<char> used(P.size(), 0);
    for (const Tet& t : tets)
        for (std::size_t v : t) used[v] = 1;
    EXPECT_TRUE(std::all_of(used.begin(), used.end(), [](char u) { return u != 0; }));
}

// small_far puts a 1e-5 sized mesh at a distance of 1e5, so the coordinates carry few significant
// digits for the geometry.
INSTANTIATE_TEST_SUITE_P(Cases, SliverRemoval,
                         ::testing::Values(SliverCase{"movable", 8, 1.0, {0, 0, 0}},
                                           SliverCase{"fixed", 12, 1.0, {0, 0, 0}},
                                           SliverCase{"fixed_small_far", 12, 1e-5, {1e5, -3e4, 2e4}},
                                           SliverCase{"movable_large", 8, 1e6, {0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A piece of a torus mesh cut around a sliver with two boundary faces,
// (2, 5, 6) (an input triangle) and (2, 6, 15) (a piece of one: 15 was put
// on a boundary edge by a split), folded by about 3 degrees along edge 2-6;
// 15 is 0.03 edge lengths off the plane of (2, 5, 6), so the sliver is flat
// wherever its inner faces go. Vertices 0..9 lie on the boundary, 10..12 are
// lattice points (fixed), 13.. appended.
struct FoldCase {
    const char* name;
    double scale;
    Vec3 shift;
};

// The same scale-then-shift transform as sliver_in_box is applied to the stored coordinates.
std::vector<Vec3> fold_points(const FoldCase& c) {
    std::vector<Vec3> p = {
    {-0x1.3a643af2b1ab2p+2, 0x1.2015e8095ea91p+4, 0x1.7659f070aa96cp+2},
    {-0x1.a03a5b0af0801p+3, 0x1.3fced776e1d93p+4, 0x1.26a7354dbf986p+2},
    {-0x1.179a37796da3dp+0, 0x1.5f244a39ef65bp+4, 0x1.6aa2252070559p+2},
    {-0x1.601951f99588bp+3, 0x1.1a7a911609ff8p+4, 0x1.7c8bab0f78c9ap+2},
    {-0x1.9b5cf3a5026f9p+2, 0x1.75ef79071eaa4p+4, 0x1.0fc7a847dd27dp+2},
    {-0x1.c103c5a4c1e8ap+2, 0x1.5d7e7bf6a364dp+4, 0x1.4ea755b8fba1bp+2},
    {-0x1.904fac310cfe1p+2, 0x1.3276dc20e877cp+4, 0x1.7fe1819799e63p+2},
    {-0x1.051ab9d878251p+3, 0x1.fd98a3d580732p+3, 0x1.678ec22b6417dp+2},
    {0x1.0398cfb420a01p+1, 0x1.486ba964a7d1bp+4, 0x1.7de7176391c44p+2},
    {0x1.d12e621f9abcep+1, 0x1.6586e36847f4dp+4, 0x1.58dc837697542p+2},
    {-0x1.af290fcc00000p+2, 0x1.f39fb04800000p+3, 0x1.02979e6000000p+1},
    {-0x1.af290fcc00000p+2, 0x1.535c3dd100000p+4, 0x1.02979e6000000p+1},
    {-0x1.23dde46000000p+0, 0x1.535c3dd100000p+4, 0x1.02979e6000000p+1},
    {-0x1.b0d92929e9146p+0, 0x1.6182afaf75acdp+4, 0x1.53c1ec97c97aep+2},
    {-0x1.973a534bf3e10p+1, 0x1.3ceecd1dd3c76p+4, 0x1.59c46a276dec8p+2},
    {-0x1.0e834456fcae0p+1, 0x1.3d7142c2c824cp+4, 0x1.7ee44c7d95d54p+2},
    {-0x1.16e3e5e60b604p+3, 0x1.4835050e9454ep+4, 0x1.4629a9abaaf8cp+2},
    {-0x1.3f375dcab198ap+1, 0x1.52f512ada59b4p+4, 0x1.6647368e46b30p+2},
    {-0x1.712fa63142b63p+0, 0x1.3440c8b7033d6p+4, 0x1.7a2083ea1e2d8p+2},
    {-0x1.36f46a6eb8dbfp+3, 0x1.5adf283f0041cp+4, 0x1.1b376ecace601p+2},
    {-0x1.d94725490cfe1p+1, 0x1.42e98cf8f43bep+4, 0x1.0096a863ccf32p+2},
    {-0x1.462ff852867f0p+2, 0x1.2c86738df43bep+4, 0x1.4e14856b99e63p+1},
    };
    for (Vec3& q : p) q = {q.x * c.scale + c.shift.x, q.y * c.scale + c.shift.y, q.z * c.scale + c.shift.z};
    return p;
}

// Holds 37 tetrahedra over the 22 points of fold_points; they are passed to remove_slivers as
// given, with no reorientation step.
const std::vector<Tet> FOLD_TETS = {
    {12, 4, 11, 5}, {15, 6, 14, 0}, {6, 15, 14, 5}, {5, 6, 15, 2}, {6, 11, 10, 7}, {0, 10, 7, 6},
    {9, 2, 12, 8}, {15, 12, 2, 8}, {5, 11, 16, 4}, {13, 12, 5, 4}, {2, 9, 12, 13}, {12, 5, 2, 13},
    {12, 15, 2, 17}, {5, 12, 2, 17}, {12, 15, 5, 14}, {15, 12, 5, 17}, {15, 12, 0, 14}, {5, 15, 17, 2},
    {16, 7, 5, 3}, {7, 16, 5, 11}, {5, 7, 6, 3}, {7, 5, 6, 11}, {12, 15, 0, 18}, {12, 15, 18, 8},
    {19, 3, 5, 1}, {5, 16, 19, 4}, {3, 19, 5, 16}, {14, 6, 20, 0}, {14, 20, 12, 0}, {6, 14, 20, 5},
    {20, 14, 12, 5}, {6, 20, 11, 5}, {20, 12, 11, 5}, {10, 21, 6, 0}, {21, 10, 6, 11}, {6, 21, 20, 0},
    {21, 6, 20, 11},
};

class SliverOnFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(SliverOnFold, GivesEachBoundaryFaceItsOwnTetrahedron) {
    const std::vector<Vec3> input = fold_points(GetParam());
    std::vector<Vec3> P = input;
    std::vector<Tet> tets = FOLD_TETS;
    // Vertices 0..12 are fixed: 0..9 are boundary vertices and 10..12 are lattice points.
    const std::size_t n_b = 10, n_fixed = 13;
    auto thin_on_fold = [&]() {
        return std::count_if(tets.begin(), tets.end(), [&](const Tet& t) {
            // Because a tetrahedron's corners are distinct, a count of exactly two means it holds
            // both 2 and 6, that is, the fold edge.
            return std::count_if(t.begin(), t.end(), [](std::size_t v) { return v == 2 || v == 6; }) == 2 &&
                   min_dihedral_deg(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) < 5;
        });
    };
    // The fixture must start with exactly one thin tetrahedron on edge 2-6, or the test proves
    // nothing.
    ASSERT_EQ(thin_on_fold(), 1);
    const Mend mend(P, tets);

    const SliverStats st = remove_slivers(P, tets, n_b, n_fixed);

    EXPECT_EQ(thin_on_fold(), 0);
    mend.check(P, tets, n_fixed, st.inserted);
}

INSTANTIATE_TEST_SUITE_P(Cases, SliverOnFold,
                         ::testing::Values(FoldCase{"as_meshed", 1.0, {0, 0, 0}},
                                           FoldCase{"small_far", 1e-6, {1e5, -3e4, 2e4}},
                                           FoldCase{"large", 1e6, {0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cube with its centre has no sliver; n_fixed equal to n_b leaves the centre free to move, yet
// nothing may change, not even the order of tetrahedra.
TEST(SliverRemoval, LeavesAMeshWithoutSliversAlone) {
    std::vector<Vec3> P;
    for (int i = 0; i < 8; ++i) P.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
    P.push_back({0.5, 0.5, 0.5});
    std::vector<Tet> tets = Delaunay3D(P).extract_tets();
    for (Tet& t : tets)
        if (orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) < 0) std::swap(t[2], t[3]);
    const auto before = tets;
    const auto points = P;
    const SliverStats st = remove_slivers(P, tets, 8, 8);
    EXPECT_EQ(st.slivers, 0u);
    EXPECT_EQ(tets, before);
    EXPECT_EQ(P, points);
}

TEST(SliverRemoval, DihedralAngles) {
    // For a regular tetrahedron every dihedral angle is arccos(1/3), about 70.53 degrees.
    const double regular = min_dihedral_deg({1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1});
    EXPECT_NEAR(regular, std::acos(1.0 / 3) * 180 / 3.14159265358979323846, 1e-9);
    // The corner tetrahedron has three right dihedral angles and three of arccos(1/sqrt 3), about
    // 54.74 degrees, the minimum.
    EXPECT_NEAR(min_dihedral_deg({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}), 54.7356103172, 1e-6);
    // Four coplanar points must give exactly zero, not a tiny value.
    EXPECT_EQ(min_dihedral_deg({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}), 0.0);
}

}  // namespace
}  // namespace tessara::volume
