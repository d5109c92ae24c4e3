// CDTOutput clean-up, seam query and the export's inside filter, over plain
// data (no live triangulation involved).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cdt/mesh_checks.hpp"
#include "core/cdt/triangulate.hpp"
#include "core/cdt/triangulation.hpp"
#include "core/cdt/types.hpp"

using namespace tessara;
using namespace tessara::cdt;
using tessara::testing::make_grid;
using tessara::testing::loops;
using tessara::testing::polygon_area;
using tessara::testing::total_area;

TEST(Sanitize, DuplicatesAndCrowdedEdges) {
    struct Case {
        const char* name;
        std::vector<Uv> vertices;
        std::vector<Tri> in;
        std::vector<Tri> out;
    } cases[] = {
        {"same key whatever the winding",
         {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
         {{0, 1, 2}, {2, 0, 1}, {1, 2, 3}},
         {{0, 1, 2}, {1, 2, 3}}},
        {"crowded edge keeps the two largest",
         {{0, 0}, {1, 0}, {0.5, 1}, {0.5, 2}, {0.5, -3}, {0.5, 0.5}},
         {{0, 1, 2}, {0, 1, 3}, {1, 0, 4}, {0, 1, 5}},
         {{0, 1, 3}, {1, 0, 4}}},
        {"equal areas keep the lowest indices",
         {{0, 0}, {1, 0}, {0.5, 1}, {0.5, -1}, {0.2, 1}, {0.8, -1}},
         {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}, {1, 0, 5}},
         {{0, 1, 2}, {1, 0, 3}}},
        {"duplicates interleaved around one vertex keep their first",
         {{0, 0}, {1, 0}, {0, 1}, {-1, 0}, {0, -1}},
         {{0, 3, 4}, {0, 1, 2}, {3, 4, 0}, {0, 2, 3}, {2, 0, 1}, {4, 0, 3}, {1, 2, 0}},
         {{0, 3, 4}, {0, 1, 2}, {0, 2, 3}}},
        // Left in, the duplicate would crowd edge 0-1 with five entries
        // and keep the flat triangle in place of the real one.
        {"repeated corners: the same multiset is a duplicate",
         {{0, 0}, {1, 0}, {0, 1}},
         {{0, 0, 1}, {0, 1, 2}, {0, 1, 0}},
         {{0, 1, 2}}},
        {"a clean counter-clockwise list stays as it is",
         {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
         {{0, 1, 3}, {0, 3, 2}},
         {{0, 1, 3}, {0, 3, 2}}},
        // Opposite windings share no directed edge: the clockwise copy must
        // still be found.
        {"a clockwise copy of a triangle is a duplicate",
         {{0, 0}, {1, 0}, {0, 1}},
         {{0, 1, 2}, {0, 2, 1}},
         {{0, 1, 2}}},
        {"indices beyond the vertices are deduplicated as well",
         {{0, 0}, {1, 0}, {0, 1}},
         {{0, 1, 7}, {0, 1, 2}, {7, 0, 1}, {1, 0, 9}},
         {{0, 1, 7}, {0, 1, 2}, {1, 0, 9}}},
    };
    for (const auto& c : cases) {
        CDTOutput out{c.vertices, c.in, 0};
        out.sanitize();
        EXPECT_EQ(out.triangles, c.out) << c.name;
        EXPECT_EQ(out.vertices.size(), c.vertices.size()) << c.name;
    }
}

TEST(SeamVertices, WirePointsOnTheFieldBorderOnly) {
    SizeField field = SizeField::unit_default();
    field.v_max = 2.0;
    CDTOutput out;
    out.vertices = {{0.0, 0.5}, {0.5, 2.0 - 1e-7}, {0.5, 0.5}, {1.0 + 5e-7, 1.0}, {0.0, 1.0}};
    out.num_boundary_vertices = 4;  // vertex 4 lies on u_min but was inserted
    EXPECT_EQ(out.seam_vertices(field).indices, (std::vector<std::size_t>{0, 1, 3}));
}

namespace {

std::vector<std::array<std::uint32_t, 3>> as_faces(const std::vector<Tri>& tris) {
    std::vector<std::array<std::uint32_t, 3>> f;
    for (const Tri& t : tris) {
        f.push_back({static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                     static_cast<std::uint32_t>(t[2])});
    }
    return f;
}


}  // namespace

TEST(Export, KeepsTrianglesInsideTheFace) {
    // Candidate faces: a 4 x 4 grid of unit cells over [0, 4]^2.
    const auto grid = make_grid(4, 4, 4.0, 4.0);
    const std::vector<Uv> square = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
    struct Case {
        const char* name;
        CDTInput input;
        std::size_t kept;
        double area;
    } cases[] = {
        {"no loops keeps every face", CDTInput{}, 32, 16.0},
        {"square", loops({square}), 32, 16.0},
        {"square with square hole", loops({square, {{1, 1}, {3, 1}, {3, 3}, {1, 3}}}), 24, 12.0},
        {"L-shape loses the notch", loops({{{0, 0}, {4, 0}, {4, 2}, {2, 2}, {2, 4}, {0, 4}}}), 24,
         12.0},
        {"first loop under 3 points rejects all", loops({{{0, 0}, {4, 4}}, square}), 0, 0.0},
        {"hole under 3 points is ignored", loops({square, {{1, 1}, {2, 2}}}), 32, 16.0},
    };
    for (const auto& c : cases) {
        const auto kept = export_triangles(grid.vertices, as_faces(grid.triangles), c.input);
        EXPECT_EQ(kept.size(), c.kept) << c.name;
        EXPECT_DOUBLE_EQ(total_area(grid.vertices, kept), c.area) << c.name;
    }
}

TEST(Export, OrientsAndDropsFlatFaces) {
    const std::vector<Uv> v = {{0, 0}, {1, 0}, {0, 1}, {2, 0}};
    const auto kept = export_triangles(v, {{0, 1, 2}, {0, 2, 1}, {0, 1, 3}}, CDTInput{});
    EXPECT_EQ(kept, (std::vector<Tri>{{0, 1, 2}, {0, 1, 2}}));
}

// Wire points collinear to rounding (one a hair below the others): the
// triangles between the chord and the wire lie outside the face, though
// their centroids sit within rounding of the wire. They must go, so that the
// wire segments stay the face's boundary edges.
TEST(Export, SliversOutsideANearlyStraightWireGo) {
    const double below = std::nextafter(4.0, 0.0);
    for (const double dip : {below, 4.0}) {
        CDTInput in = loops({{{0, dip}, {0.5, 4}, {1, 4}, {1.5, 4}, {1.5, 6}, {0, 6}}});
        const CDTOutput out = triangulate(in);
        for (std::size_t k = 0; k < 4; ++k) {
            std::size_t n = 0;
            for (const Tri& t : out.triangles) {
                for (int j = 0; j < 3; ++j) {
                    const std::size_t a = t[j], b = t[(j + 1) % 3];
                    n += (a == k && b == k + 1) || (a == k + 1 && b == k);
                }
            }
            EXPECT_EQ(n, 1u) << "segment " << k << " dip " << dip;
        }
        EXPECT_DOUBLE_EQ(total_area(out.vertices, out.triangles), polygon_area(in.vertices)) << dip;
    }
}

// Triangles of a thin ring have sides on both loops; each loop's sides decide
// for that loop, whichever way the loops run. The ring is kept whole, every
// wire segment a boundary edge of one triangle, and the holes stay empty.
TEST(Export, TrianglesOnTwoLoopsKeepTheRing) {
    const std::vector<Uv> outer = {{0, 0}, {2, 0}, {4, 0}, {4, 2}, {4, 4}, {2, 4}, {0, 4}, {0, 2}};
    const std::vector<Uv> hole = {{0.5, 0.5}, {3.5, 0.5}, {3.5, 3.5}, {0.5, 3.5}};
    const std::vector<Uv> outer_cw(outer.rbegin(), outer.rend());
    const std::vector<Uv> hole_cw(hole.rbegin(), hole.rend());
    for (const auto& [o, h] : {std::pair{outer, hole}, std::pair{outer, hole_cw}, std::pair{outer_cw, hole},
                               std::pair{outer_cw, hole_cw}}) {
        const CDTInput in = loops({o, h});
        const CDTOutput out = triangulate(in);
        EXPECT_DOUBLE_EQ(total_area(out.vertices, out.triangles), 16.0 - 9.0);
        for (const auto& [a, b] : in.segments) {
            std::size_t n = 0;
            for (const Tri& t : out.triangles) {
                for (int j = 0; j < 3; ++j) n += (t[j] == a && t[(j + 1) % 3] == b) || (t[j] == b && t[(j + 1) % 3] == a);
            }
            EXPECT_EQ(n, 1u) << "segment " << a << "-" << b;
        }
    }
}
