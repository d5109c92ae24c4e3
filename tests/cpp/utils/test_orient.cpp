#include <gtest/gtest.h>

#include "core/utils/index_error.hpp"
#include "core/utils/orient.hpp"
#include "fixtures.hpp"

using namespace tessara;
using namespace tessara::utils;
using namespace tessara::utils::testing;

namespace {

std::vector<Tri> reversed(std::vector<Tri> t) {
    for (Tri& x : t) std::swap(x[1], x[2]);
    return t;
}

// All triangles of one solid, faces in ascending id order.
std::vector<Tri> solid_triangles(const SolidFaceTriangles& r, std::size_t solid) {
    std::vector<Tri> all;
    for (const auto& [face, tris] : r.at(solid)) all.insert(all.end(), tris.begin(), tris.end());
    return all;
}

}  // namespace

TEST(FixNormals, SingleShellTakesPositiveVolume) {
    const auto v = tet_vertices();
    const auto out = tet_triangles();
    EXPECT_EQ(fix_normals_bfs(v, {{0, {{0, out}}}}).at(0).at(0), out);
    EXPECT_EQ(fix_normals_bfs(v, {{0, {{0, reversed(out)}}}}).at(0).at(0), out);
}

// One triangle disagrees with its neighbours; whichever triangle seeds the
// search (the lowest face id), the shell comes out consistent and outward.
TEST(FixNormals, OddTriangleFixedFromAnySeed) {
    const auto v = cube_vertices();
    const auto good = cube_triangles();
    for (std::size_t bad = 0; bad < good.size(); bad += 3) {
        for (std::size_t seed = 0; seed < good.size(); seed += 5) {
            FaceTriangles faces;
            for (std::size_t i = 0; i < good.size(); ++i) {
                Tri t = good[i];
                if (i == bad) std::swap(t[1], t[2]);
                // Face ids order the combined list: the seed comes first.
                faces[(i + good.size() - seed) % good.size()] = {t};
            }
            const auto r = fix_normals_bfs(v, {{7, faces}});
            const auto all = solid_triangles(r, 7);
            EXPECT_TRUE(consistently_closed(all)) << bad << " " << seed;
            EXPECT_GT(signed_volume(v, all), 0.0);
            // Only windings change: every face keeps its vertex set and lead.
            for (const auto& [face, tris] : r.at(7)) {
                ASSERT_EQ(tris.size(), 1u);
                EXPECT_EQ(tris[0][0], faces.at(face)[0][0]);
                EXPECT_EQ(key(tris[0]), key(faces.at(face)[0]));
            }
        }
    }
}

TEST(FixNormals, SeveralShells) {
    // Shell A: cube [0,10]^3 (vertices 0-7); B: small cube inside it
    // (8-15); C: cube beside A (16-23).
    std::vector<Vec3> v = cube_vertices(10.0);
    const auto inner = cube_vertices(2.0, {3, 4, 5});
    const auto beside = cube_vertices(2.0, {20, 0, 0});
    v.insert(v.end(), inner.begin(), inner.end());
    v.insert(v.end(), beside.begin(), beside.end());
    struct Case {
        const char* name;
        bool a_out, b_out, c_out;  // input windings
    } cases[] = {
        {"all outward", true, true, true},
        {"all inward", false, false, false},
        {"mixed", false, true, false},
    };
    for (const Case& c : cases) {
        auto pick = [](std::vector<Tri> t, bool out) { return out ? t : reversed(t); };
        const SolidFaceTriangles in = {{0,
                                        {{1, pick(cube_triangles(0), c.a_out)},
                                         {2, pick(cube_triangles(8), c.b_out)},
                                         {3, pick(cube_triangles(16), c.c_out)}}}};
        const auto r = fix_normals_bfs(v, in).at(0);
        EXPECT_GT(signed_volume(v, r.at(1)), 0.0) << c.name;  // outer shell outward
        EXPECT_LT(signed_volume(v, r.at(2)), 0.0) << c.name;  // cavity points into it
        EXPECT_GT(signed_volume(v, r.at(3)), 0.0) << c.name;  // disjoint shell outward
        for (int f = 1; f <= 3; ++f) EXPECT_TRUE(consistently_closed(r.at(f))) << c.name;
    }
}

TEST(FixNormals, SolidsAreIndependent) {
    // Two tetrahedra sharing the triangle (1, 2, 3): listed under both
    // solids, it ends with opposite windings.
    const std::vector<Vec3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    const std::vector<Tri> first = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}};
    const std::vector<Tri> second = {{4, 1, 2}, {4, 3, 1}, {4, 2, 3}};
    const SolidFaceTriangles in = {{0, {{0, first}, {1, {{1, 2, 3}}}}},
                                   {1, {{0, second}, {1, {{1, 2, 3}}}}}};
    const auto r = fix_normals_bfs(v, in);
    EXPECT_EQ(r.at(0).at(1)[0][1], r.at(1).at(1)[0][2]);
    for (std::size_t s : {0, 1}) {
        EXPECT_GT(signed_volume(v, solid_triangles(r, s)), 0.0);
        EXPECT_TRUE(consistently_closed(solid_triangles(r, s)));
    }
}

TEST(FixNormals, EmptyGroupsAndIndexErrors) {
    const auto v = tet_vertices();
    const SolidFaceTriangles in = {{0, {{3, {}}, {4, {}}}}, {1, {{5, tet_triangles()}, {6, {}}}}};
    const auto r = fix_normals_bfs(v, in);
    EXPECT_TRUE(r.at(0).empty());  // no triangle at all: no faces either
    EXPECT_EQ(r.at(1).at(5), tet_triangles());
    EXPECT_TRUE(r.at(1).at(6).empty());

    try {
        fix_normals_bfs(v, {{0, {{0, tet_triangles()}}}, {2, {{9, {{0, 1, 2}, {1, 4, 2}}}}}});
        FAIL() << "expected IndexError";
    } catch (const IndexError& e) {
        EXPECT_STREQ(e.what(), "solid 2, face 9, triangle 1: index 4 out of range for 4 vertices");
    }
}
