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
    double scale;
    Vec3 shift;
};

// A unit box (corners 0..7, the boundary) around four interior points that
// lie almost on a circle, alternately lifted a little: the Delaunay
// tetrahedralisation holds them as one sliver, with no boundary vertex.
std::vector<Vec3> sliver_in_box(const SliverCase& c) {
    std::vector<Vec3> p;
    for (int i = 0; i < 8; ++i) p.push_back({double(i & 1), double((i >> 1) & 1), double((i >> 2) & 1)});
    p.push_back({0.42, 0.42, 0.50});
    p.push_back({0.58, 0.58, 0.50});
    p.push_back({0.42, 0.58, 0.51});
    p.push_back({0.58, 0.42, 0.51});
    for (Vec3& q : p) q = {q.x * c.scale + c.shift.x, q.y * c.scale + c.shift.y, q.z * c.scale + c.shift.z};
    return p;
}

double volume_of(const std::vector<Vec3>& P, const std::vector<Tet>& tets) {
    double v = 0;
    for (const Tet& t : tets) v += orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) / 6;
    return v;
}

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

std::size_t thin_with_inner_vertex(const std::vector<Vec3>& P, const std::vector<Tet>& tets, std::size_t n_b) {
    std::size_t n = 0;
    for (const Tet& t : tets)
        if (std::any_of(t.begin(), t.end(), [&](std::size_t v) { return v >= n_b; }) &&
            min_dihedral_deg(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) < 5)
            ++n;
    return n;
}

class SliverRemoval : public ::testing::TestWithParam<SliverCase> {};

TEST_P(SliverRemoval, MendsTheSliverKeepingOrientationBoundaryAndFixedVertices) {
    const SliverCase& c = GetParam();
    const std::vector<Vec3> input = sliver_in_box(c);
    std::vector<Vec3> P = input;
    std::vector<Tet> tets = Delaunay3D(input).extract_tets();
    for (Tet& t : tets)
        if (orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) < 0) std::swap(t[2], t[3]);
    const std::size_t n_b = 8;
    ASSERT_GE(thin_with_inner_vertex(P, tets, n_b), 1u);  // the fixture holds the sliver
    const double vol = volume_of(P, tets);
    std::map<FaceKey, int> hull_before;
    for (const auto& [f, n] : face_counts(tets))
        if (n == 1) hull_before[f] = 1;

    const SliverStats st = remove_slivers(P, tets, n_b, c.n_fixed);

    EXPECT_GE(st.slivers, 1u);
    EXPECT_EQ(thin_with_inner_vertex(P, tets, n_b), 0u);
    if (c.n_fixed > n_b) {
        EXPECT_GE(st.inserted, 1u);  // nothing may move: a point goes in
    }
    // The fixed vertices kept their places; inserted points are appended.
    for (std::size_t i = 0; i < c.n_fixed; ++i) EXPECT_EQ(P[i], input[i]) << i;
    EXPECT_EQ(P.size(), input.size() + st.inserted);
    // Positive under the exact test, filling the same volume, conforming,
    // with the same outer faces (the boundary is untouched).
    for (const Tet& t : tets) ASSERT_GT(orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]), 0);
    EXPECT_NEAR(volume_of(P, tets), vol, 1e-12 * vol);
    std::map<FaceKey, int> hull_after;
    for (const auto& [f, n] : face_counts(tets)) {
        ASSERT_LE(n, 2);
        if (n == 1) hull_after[f] = 1;
    }
    EXPECT_EQ(hull_after, hull_before);
    // Every vertex is still used.
    std::vector<char> used(P.size(), 0);
    for (const Tet& t : tets)
        for (std::size_t v : t) used[v] = 1;
    EXPECT_TRUE(std::all_of(used.begin(), used.end(), [](char u) { return u != 0; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, SliverRemoval,
                         ::testing::Values(SliverCase{"movable", 8, 1.0, {0, 0, 0}},
                                           SliverCase{"fixed", 12, 1.0, {0, 0, 0}},
                                           SliverCase{"fixed_small_far", 12, 1e-5, {1e5, -3e4, 2e4}},
                                           SliverCase{"movable_large", 8, 1e6, {0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    const double regular = min_dihedral_deg({1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1});
    EXPECT_NEAR(regular, std::acos(1.0 / 3) * 180 / 3.14159265358979323846, 1e-9);
    EXPECT_NEAR(min_dihedral_deg({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}), 54.7356103172, 1e-6);
    EXPECT_EQ(min_dihedral_deg({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}), 0.0);
}

}  // namespace
}  // namespace tessara::volume
