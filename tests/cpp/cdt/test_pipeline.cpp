// The live triangulation steps: building from wires (and refusing wires it
// cannot number), refinement and smoothing, and the whole pipeline.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cdt/mesh_checks.hpp"
#include "core/cdt/refine.hpp"
#include "core/cdt/region.hpp"
#include "core/cdt/triangulate.hpp"
#include "core/cdt/triangulation.hpp"
#include "core/error.hpp"
#include "core/predicates/predicates.hpp"

using namespace tessara;
using namespace tessara::cdt;
using tessara::testing::mesh_problem;
using tessara::testing::loops;
using tessara::testing::total_area;
using tessara::testing::polygon_area;
using tessara::testing::unit_circle;

namespace {

std::vector<Uv> square(double lo, double hi) { return {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}}; }

bool all_faces_ccw(const delaunay2d::Triangulation& t) {
    for (const auto& f : t.inner_faces()) {
        const Uv a = t.vertex(f[0]), b = t.vertex(f[1]), c = t.vertex(f[2]);
        const double pa[2] = {a.u, a.v}, pb[2] = {b.u, b.v}, pc[2] = {c.u, c.v};
        if (!(predicates::orient2d(pa, pb, pc) > 0)) return false;
    }
    return true;
}

}  // namespace

TEST(Build, NumbersWirePointsInOrder) {
    const CDTInput in = loops({square(0, 4), square(1, 2)});
    CDT cdt(in);
    cdt.build(in);
    EXPECT_EQ(cdt.input_handles, (std::vector<delaunay2d::VertexHandle>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(cdt.triangulation.check_invariants(), "");
    for (const auto& [a, b] : in.segments) EXPECT_TRUE(cdt.triangulation.is_constraint(a, b));
}

TEST(Build, RefusesWiresItCannotNumber) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        CDTInput input;
        std::string message;
    } cases[] = {
        {"point repeated in a wire", loops({{{0, 0}, {1, 0}, {1, 1}, {1, 0}, {0, 1}}}),
         "invalid input: wire point 3 (1, 0) coincides with wire point 1"},
        {"point shared by two wires", loops({square(0, 4), {{4, 4}, {5, 5}, {4, 5}}}),
         "invalid input: wire point 4 (4, 4) coincides with wire point 2"},
        {"NaN coordinate", loops({{{0, 0}, {1, 0}, {nan, 1}}}),
         "invalid input: wire point 2 (1, NaN) cannot be triangulated: coordinates must be "
         "finite and at most 1e50 in magnitude"},
        {"bow tie", loops({{{0, 0}, {1, 1}, {1, 0}, {0, 1}}}),
         "invalid input: segment 2 (2, 3) crosses another wire segment"},
        {"hole crossing the outer wire", loops({square(0, 4), square(3, 5)}),
         "invalid input: segment 4 (4, 5) crosses another wire segment"},
    };
    // Fix the NaN case's coordinates as written: (nan, 1) prints u first.
    cases[2].message = "invalid input: wire point 2 (NaN, 1) cannot be triangulated: "
                       "coordinates must be finite and at most 1e50 in magnitude";
    for (auto& c : cases) {
        try {
            triangulate(c.input);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const MesherError& e) {
            EXPECT_EQ(e.kind(), MesherError::Kind::InvalidInput) << c.name;
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
}

TEST(Build, SpatialOrderKeepsTheCallersNumbering) {
    // Large enough wires are inserted in a spatial order when the face is
    // refined; the numbering, the constraints and the errors stay those of
    // the given order.
    std::vector<Uv> hole;
    for (const Uv& p : unit_circle(96)) hole.push_back({0.3 * p.u, -0.3 * p.v});
    CDTInput in = loops({unit_circle(400), hole});
    in.target_edge_length = 0.05;
    CDT cdt(in);
    cdt.build(in);
    EXPECT_EQ(cdt.triangulation.check_invariants(), "");
    ASSERT_EQ(cdt.input_handles.size(), in.vertices.size());
    for (std::size_t i = 0; i < in.vertices.size(); ++i) {
        EXPECT_EQ(cdt.input_handles[i], i);
        EXPECT_TRUE(cdt.triangulation.vertex(static_cast<delaunay2d::VertexHandle>(i)) == in.vertices[i]);
    }
    for (const auto& [a, b] : in.segments) EXPECT_TRUE(cdt.triangulation.is_constraint(a, b));

    const CDTOutput out = triangulate(in);
    for (std::size_t i = 0; i < in.vertices.size(); ++i) EXPECT_TRUE(out.vertices[i] == in.vertices[i]);
    EXPECT_EQ(mesh_problem(out.vertices, out.triangles), "");
    EXPECT_NEAR(total_area(out.vertices, out.triangles), polygon_area(unit_circle(400)) - 0.09 * polygon_area(unit_circle(96)), 1e-12);

    CDTInput repeated = in;
    repeated.vertices[450] = repeated.vertices[7];
    try {
        triangulate(repeated);
        ADD_FAILURE() << "no error";
    } catch (const MesherError& e) {
        EXPECT_NE(std::string(e.what()).find("wire point 450 ("), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("coincides with wire point 7"), std::string::npos) << e.what();
    }
}

TEST(Build, SegmentIndexOutOfRange) {
    CDTInput in = loops({square(0, 1)});
    in.segments.emplace_back(0, 9);
    EXPECT_THROW(triangulate(in), MesherError);
}

// Right triangles on the wire put circumcentres on constraint edges; those
// vertices must not be pulled off the wire, and no face may turn over.
TEST(Smooth, KeepsWireVerticesAndOrientation) {
    std::size_t moved = 0;  // refined squares can be symmetric and stay put
    for (const auto& in : {loops({square(0, 4)}),
                           loops({{{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 4}, {0, 4}}}),
                           loops({square(0, 4), {{1, 1}, {1, 3}, {3, 3}, {3, 1}}})}) {
        CDTInput fine = in;
        fine.target_edge_length = 0.3;
        fine.min_angle = 20.0;
        CDT cdt(fine);
        cdt.build(fine);
        refine::refine(cdt, fine);
        auto& t = cdt.triangulation;
        std::vector<std::size_t> on_wire;
        for (const auto& f : t.inner_faces()) {
            for (int k = 0; k < 3; ++k) {
                if (f[k] >= fine.vertices.size() && t.is_constraint(f[k], f[(k + 1) % 3])) {
                    on_wire.push_back(f[k]);
                }
            }
        }
        ASSERT_FALSE(on_wire.empty());
        std::vector<Uv> before;
        for (auto v : on_wire) before.push_back(t.vertex(static_cast<delaunay2d::VertexHandle>(v)));
        std::vector<Uv> all_before;
        for (std::size_t v = 0; v < t.num_vertices(); ++v) all_before.push_back(t.vertex(static_cast<delaunay2d::VertexHandle>(v)));
        refine::smooth(cdt, 5);
        for (std::size_t k = 0; k < on_wire.size(); ++k) {
            EXPECT_EQ(t.vertex(static_cast<delaunay2d::VertexHandle>(on_wire[k])), before[k]);
        }
        for (std::size_t v = 0; v < t.num_vertices(); ++v) moved += !(t.vertex(static_cast<delaunay2d::VertexHandle>(v)) == all_before[v]);
        EXPECT_TRUE(all_faces_ccw(t));
    }
    EXPECT_GT(moved, 0u);
}

TEST(Refine, EndsWhenOnlyHopelessTrianglesRemain) {
    // Triangle A-B-C under the hole edge A-B has a 14 degree angle and its
    // circumcentre lies above the hole, across that constraint: inserting it
    // leaves A-B-C in place.
    CDTInput in = loops({square(0, 10), {{3, 5}, {5, 7}, {7, 5}}, {{4.9, 4}, {5, 4.5}, {5.1, 4}}});
    in.min_angle = 20.0;
    CDT cdt(in);
    cdt.build(in);
    const auto stats = refine::refine(cdt, in);
    EXPECT_FALSE(stats.hit_limit);
    EXPECT_LT(stats.insertions, 5000u);
    EXPECT_EQ(cdt.triangulation.check_invariants(), "");
}

// A curved wire leaves room between the face and its box. Points there would
// grow the hull sliver by sliver until the insertion cap; refinement must end
// on its own and put every point inside the wire's hull.
TEST(Refine, CurvedWireEndsInsideItsHull) {
    CDTInput in = loops({tessara::testing::unit_circle(64)});
    in.target_edge_length = 0.05;
    in.min_angle = 20.0;
    CDT cdt(in);
    cdt.build(in);
    const auto stats = refine::refine(cdt, in);
    EXPECT_FALSE(stats.hit_limit);
    EXPECT_LT(stats.insertions, 10000u);
    const auto& t = cdt.triangulation;
    for (std::size_t v = 0; v < t.num_vertices(); ++v) {
        const Uv p = t.vertex(static_cast<delaunay2d::VertexHandle>(v));
        ASSERT_LE(std::hypot(p.u, p.v), 1.0 + 1e-12) << "vertex " << v;
    }
    EXPECT_EQ(t.check_invariants(), "");
}

// Triangles along a wire whose circumcentres lie beyond it (a ring around a
// hole, a notch) are refined through their wire segment: split when it is
// longer than 1.4 t (these wires are), given an apex point otherwise; no
// point is put into a hole or outside the face, and refinement ends on its
// own.
TEST(Refine, RefinesAlongTheWireAndStaysInTheFace) {
    struct Case {
        const char* name;
        CDTInput in;
        std::size_t min_insertions;
    } cases[] = {
        {"square with hole", loops({square(0, 4), {{1, 1}, {1, 3}, {3, 3}, {3, 1}}}), 50},
        {"L-shape", loops({{{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 4}, {0, 4}}}), 50},
    };
    for (auto& c : cases) {
        c.in.target_edge_length = 0.3;
        c.in.min_angle = 20.0;
        CDT cdt(c.in);
        cdt.build(c.in);
        const auto stats = refine::refine(cdt, c.in);
        EXPECT_FALSE(stats.hit_limit) << c.name;
        EXPECT_GE(stats.insertions, c.min_insertions) << c.name;
        const FaceRegion region(c.in);
        const auto& t = cdt.triangulation;
        for (std::size_t v = c.in.vertices.size(); v < t.num_vertices(); ++v) {
            const Uv p = t.vertex(static_cast<delaunay2d::VertexHandle>(v));
            bool on_wire = false;
            for (const auto& f : t.inner_faces()) {
                for (int k = 0; k < 3; ++k) {
                    on_wire = on_wire || (f[k] == v && t.is_constraint(f[k], f[(k + 1) % 3]));
                }
            }
            EXPECT_TRUE(on_wire || region.contains(p)) << c.name << ": vertex " << v;
        }
        EXPECT_EQ(t.check_invariants(), "") << c.name;
    }
}

// Midpoints of slanted wire segments are rarely exactly on them; inserting
// one anyway leaves a zero-width sliver against the wire. Curved faces must
// come out without such slivers.
TEST(Pipeline, CurvedWiresLeaveNoZeroWidthSlivers) {
    const double pi = 3.141592653589793;
    for (int n : {16, 64}) {
        CDTInput in = loops({tessara::testing::unit_circle(n)});
        in.target_edge_length = n == 16 ? 0.2 : 0.05;
        in.min_angle = 20.0;
        const CDTOutput out = triangulate(in);
        double worst = pi;
        for (const Tri& t : out.triangles) {
            for (int k = 0; k < 3; ++k) {
                const Uv a = out.vertices[t[k]], b = out.vertices[t[(k + 1) % 3]], c = out.vertices[t[(k + 2) % 3]];
                const double ux = b.u - a.u, uy = b.v - a.v, vx = c.u - a.u, vy = c.v - a.v;
                worst = std::min(worst, std::atan2(std::fabs(ux * vy - uy * vx), ux * vx + uy * vy));
            }
        }
        EXPECT_GT(worst * 180 / pi, 1.0) << n << "-gon";
    }
}

// A face that needs several times the insertion cap is refined at a larger
// size instead of being stopped half-way with the initial triangulation's
// slivers (under 1 degree here) still in place: refinement ends on its own
// with the angles a finished refinement reaches along this wire (over 15
// degrees), and the split pass is left to halve the edges.
TEST(Refine, FaceBeyondTheCapIsRefinedCoarserAndWhole) {
    CDTInput in = loops({tessara::testing::unit_circle(256)});
    in.target_edge_length = 0.004;
    in.min_angle = 20.0;
    CDT cdt(in);
    cdt.build(in);
    const auto stats = refine::refine(cdt, in);
    EXPECT_FALSE(stats.hit_limit);
    EXPECT_GT(stats.size_factor, 1.5);
    EXPECT_GT(stats.insertions, refine::MAX_INSERTIONS / 2);
    const auto& t = cdt.triangulation;
    double worst = 90.0;
    for (const auto& f : t.inner_faces()) {
        Uv p[3];
        for (int k = 0; k < 3; ++k) p[k] = t.vertex(f[k]);
        for (int k = 0; k < 3; ++k) {
            const Uv a = p[k], b = p[(k + 1) % 3], c = p[(k + 2) % 3];
            const double ux = b.u - a.u, uy = b.v - a.v, vx = c.u - a.u, vy = c.v - a.v;
            worst = std::min(worst, std::atan2(std::fabs(ux * vy - uy * vx), ux * vx + uy * vy) * 57.29577951308232);
        }
    }
    EXPECT_GT(worst, 15.0);
    EXPECT_EQ(t.check_invariants(), "");
}

namespace {

// A square of the given half-diagonal turned by 30 degrees: no side is axis
// aligned, so the rounded midpoints of its sides are almost never on them.
std::vector<Uv> turned_square(double r, bool clockwise = false) {
    const double pi = 3.141592653589793;
    std::vector<Uv> pts;
    for (int k = 0; k < 4; ++k) {
        const double a = pi / 6 + (clockwise ? -1 : 1) * k * pi / 2;
        pts.push_back({r * std::cos(a), r * std::sin(a)});
    }
    return pts;
}

// Area of turned_square(3) less turned_square(1): squares of diagonal 6 and 2.
constexpr double turned_area = 18.0 - 2.0;

double orient(Uv a, Uv b, Uv c) {
    const double pa[2] = {a.u, a.v}, pb[2] = {b.u, b.v}, pc[2] = {c.u, c.v};
    return predicates::orient2d(pa, pb, pc);
}

bool has_face_edge(const delaunay2d::Triangulation& t, delaunay2d::VertexHandle a, delaunay2d::VertexHandle b) {
    for (const auto& f : t.inner_faces()) {
        for (int k = 0; k < 3; ++k) {
            if ((f[k] == a && f[(k + 1) % 3] == b) || (f[k] == b && f[(k + 1) % 3] == a)) return true;
        }
    }
    return false;
}

}  // namespace

// A wire segment split at its rounded midpoint, which rounding puts a hair
// off a slanted segment: the two halves become the constraints and the edge
// a-b leaves the triangulation. On the convex hull the point goes onto or
// beyond the segment (from the inner side a-b would stay a hull edge under a
// face of no width), and the hull keeps every vertex of the chain.
TEST(SplitConstraint, SlantedSegmentAtItsRoundedMidpoint) {
    struct Case {
        const char* name;
        std::size_t a, b;
        bool hull;
    } cases[] = {{"hull segment", 0, 1, true}, {"hole segment", 5, 6, false}};
    const CDTInput in = loops({turned_square(3.0), turned_square(1.0, true)});
    for (const Case& c : cases) {
        CDT cdt(in);
        cdt.build(in);
        auto& t = cdt.triangulation;
        const auto a = static_cast<delaunay2d::VertexHandle>(c.a), b = static_cast<delaunay2d::VertexHandle>(c.b);
        const Uv pa = t.vertex(a), pb = t.vertex(b);
        // Three successive levels on the same segment, each next to the last.
        std::vector<std::pair<delaunay2d::VertexHandle, delaunay2d::VertexHandle>> todo{{a, b}};
        std::size_t off_line = 0;
        for (int level = 0; level < 3; ++level) {
            std::vector<std::pair<delaunay2d::VertexHandle, delaunay2d::VertexHandle>> next;
            for (const auto& [s, e] : todo) {
                const Uv ps = t.vertex(s), pe = t.vertex(e);
                const auto m = t.split_constraint(s, e, {0.5 * (ps.u + pe.u), 0.5 * (ps.v + pe.v)});
                ASSERT_TRUE(m.has_value()) << c.name << " level " << level;
                const Uv pm = t.vertex(*m);
                EXPECT_TRUE(t.is_constraint(s, *m) && t.is_constraint(*m, e)) << c.name;
                EXPECT_FALSE(has_face_edge(t, s, e)) << c.name;
                // Within rounding of the segment, and never inside the hull's edge.
                const double len = std::hypot(pb.u - pa.u, pb.v - pa.v);
                EXPECT_LT(std::fabs(orient(pa, pb, pm)) / len, 1e-12 * len) << c.name;
                if (orient(pa, pb, pm) != 0) ++off_line;
                if (c.hull) {
                    EXPECT_LE(orient(ps, pe, pm), 0.0) << c.name;
                }
                next.push_back({s, *m});
                next.push_back({*m, e});
            }
            todo = next;
        }
        EXPECT_GT(off_line, 0u) << c.name << ": the case must exercise an off-line midpoint";
        EXPECT_EQ(t.check_invariants(), "") << c.name;
        EXPECT_TRUE(all_faces_ccw(t)) << c.name;
        // The export keeps exactly the face: no sliver between hull and wire.
        const CDTOutput out = std::move(cdt).into_output(in);
        EXPECT_NEAR(total_area(out.vertices, out.triangles), turned_area, 1e-12 * turned_area) << c.name;
    }
    // Refused, changing nothing: not a constraint, a point on neither face, a
    // point the engine does not take, a handle out of range.
    CDT cdt(in);
    cdt.build(in);
    auto& t = cdt.triangulation;
    const std::size_t n = t.num_vertices();
    EXPECT_FALSE(t.split_constraint(0, 2, {0.0, 0.0}).has_value());
    EXPECT_FALSE(t.split_constraint(0, 1, {10.0, 10.0}).has_value());
    EXPECT_FALSE(t.split_constraint(0, 1, {std::nan(""), 0.0}).has_value());
    EXPECT_FALSE(t.split_constraint(0, 99, {0.0, 0.0}).has_value());
    EXPECT_EQ(t.num_vertices(), n);
}

// Refinement splits the long slanted wire segments itself (every constraint
// ends up within 1.4 t), so the whole pipeline keeps 20 degrees along them;
// left to the split pass, they were bisected under triangles already shaped
// around them.
TEST(Refine, SplitsLongSlantedWireSegmentsItself) {
    CDTInput in = loops({turned_square(3.0), turned_square(1.0, true)});
    in.target_edge_length = 0.3;
    in.min_angle = 20.0;
    CDT cdt(in);
    cdt.build(in);
    const auto stats = refine::refine(cdt, in);
    EXPECT_FALSE(stats.hit_limit);
    const auto& t = cdt.triangulation;
    EXPECT_EQ(t.check_invariants(), "");
    for (const auto& f : t.inner_faces()) {
        for (int k = 0; k < 3; ++k) {
            const auto a = f[k], b = f[(k + 1) % 3];
            if (!t.is_constraint(a, b)) continue;
            const Uv pa = t.vertex(a), pb = t.vertex(b);
            EXPECT_LE(std::hypot(pb.u - pa.u, pb.v - pa.v), 1.4 * 0.3) << a << "-" << b;
        }
    }

    const CDTOutput out = triangulate(in);
    EXPECT_EQ(mesh_problem(out.vertices, out.triangles), "");
    double worst = 90.0;
    for (const Tri& tr : out.triangles) {
        for (int k = 0; k < 3; ++k) {
            const Uv a = out.vertices[tr[k]], b = out.vertices[tr[(k + 1) % 3]], c = out.vertices[tr[(k + 2) % 3]];
            const double ux = b.u - a.u, uy = b.v - a.v, vx = c.u - a.u, vy = c.v - a.v;
            worst = std::min(worst, std::atan2(std::fabs(ux * vy - uy * vx), ux * vx + uy * vy) * 57.29577951308232);
        }
    }
    EXPECT_GE(worst, 20.0);
    EXPECT_NEAR(total_area(out.vertices, out.triangles), turned_area, 1e-12 * turned_area);
}
