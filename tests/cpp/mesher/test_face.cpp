// Face driver: validation messages, wire collection, and the properties every
// face result must have in each mode (exact cover, ccw, conformity).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cdt/mesh_checks.hpp"
#include "core/cdt/refine.hpp"
#include "core/cdt/triangulation.hpp"
#include "core/error.hpp"
#include "core/mesher/face.hpp"

using namespace tessara;
using namespace tessara::mesher;
using face::collect_wire_vertices;
using face::mesh_face;
using tessara::testing::longest_edge;
using tessara::testing::mesh_problem;
using tessara::testing::polygon_area;
using tessara::testing::total_area;

namespace {

// Used by circle() to place points around a full turn.
constexpr double PI = 3.141592653589793;

EdgeInput edge(std::vector<Uv> pts, bool reversed = false) { return {0, std::move(pts), reversed}; }

// A closed polygon as one edge per side.
std::vector<EdgeInput> sides(const std::vector<Uv>& poly) {
    // Side k runs from poly[k] to poly[(k + 1) % n], so the last side closes back to the first
    // point.
    std::vector<EdgeInput> out;
    for (std::size_t k = 0; k < poly.size(); ++k) out.push_back(edge({poly[k], poly[(k + 1) % poly.size()]}));
    return out;
}

std::vector<Uv> rect(double u0, double v0, double u1, double v1) {
    return {{u0, v0}, {u1, v0}, {u1, v1}, {u0, v1}};
}

// n points counter-clockwise from angle 0. The first point is not repeated at the end.
std::vector<Uv> circle(Uv c, double r, std::size_t n) {
    std::vector<Uv> p;
    for (std::size_t k = 0; k < n; ++k) {
        const double a = 2 * PI * static_cast<double>(k) / static_cast<double>(n);
        p.push_back({c.u + r * std::cos(a), c.v + r * std::sin(a)});
    }
    return p;
}

// A circle as one closed polyline, walked backwards (clockwise) by the wire.
std::vector<EdgeInput> circle_hole(Uv c, double r, std::size_t n) {
    // Appending the first point closes the polyline. Per WireCollection, that repeated point is
    // then dropped when the wire is collected.
    auto p = circle(c, r, n);
    p.push_back(p.front());
    return {edge(p, true)};
}

// fine_t is the target edge length used in fine and adaptive modes. empty_box is {u_min, v_min,
// u_max, v_max} of a region that the face leaves uncovered.
struct Shape {
    const char* name;
    FaceInput face;
    double fine_t;
    std::optional<std::array<double, 4>> empty_box;  // no centroid strictly inside
};

std::vector<Shape> shapes() {
    std::vector<Shape> s;
    s.push_back({"unit square", {1, sides(rect(0, 0, 1, 1)), {}, true, {}}, 0.1, std::nullopt});
    // The hole's corners are listed clockwise. Its box {1,1,3,3} must hold no triangle centroid.
    s.push_back({"square with square hole",
                 {2, sides(rect(0, 0, 4, 4)), {sides({{1, 1}, {1, 3}, {3, 3}, {3, 1}})}, true, {}},
                 0.35,
                 std::array<double, 4>{1, 1, 3, 3}});
    // The box {1,1,2,2} is the L's cut-away corner.
    s.push_back({"L-shape",
                 {3, sides({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}), {}, true, {}},
                 0.15,
                 std::array<double, 4>{1, 1, 2, 2}});
    auto disc = circle({0, 0}, 1, 64);
    disc.push_back(disc.front());
    s.push_back({"disc with two holes",
                 {4, {edge(disc)}, {circle_hole({0.4, 0}, 0.2, 16), circle_hole({-0.4, 0.1}, 0.25, 20)},
                  true, {}},
                 0.12,
                 std::nullopt});
    // A 10 by 0.05 strip, 200 times longer than it is wide.
    s.push_back({"thin rectangle", {5, sides(rect(0, 0, 10, 0.05)), {}, true, {}}, 0.3, std::nullopt});
    return s;
}

// Identity-like metric with a size that grows along u, over the face's box.
std::shared_ptr<const SizeField> field_for(const std::vector<Uv>& pts, double h) {
    // A 2 by 2 field spanning the bounding box of the wire points. The target alternates between h
    // and 2h, and E, F and G vary slightly, so adaptive mode sees a non-uniform metric.
    auto f = std::make_shared<SizeField>();
    f->nu = f->nv = 2;
    f->u_min = f->u_max = pts[0].u;
    f->v_min = f->v_max = pts[0].v;
    for (const Uv& p : pts) {
        f->u_min = std::min(f->u_min, p.u);
        f->u_max = std::max(f->u_max, p.u);
        f->v_min = std::min(f->v_min, p.v);
        f->v_max = std::max(f->v_max, p.v);
    }
    f->target_h = {h, 2 * h, h, 2 * h};
    f->metric_e = {1, 1, 1.5, 1.5};
    f->metric_f = {0, 0.1, 0.1, 0};
    f->metric_g = {1, 1.2, 1, 1.2};
    return f;
}

struct Wires {
    std::vector<Uv> points;
    double area = 0.0;
    double perimeter = 0.0;
};

// Collects the outer wire first and then each hole, in the order mesh_face numbers its boundary
// vertices, so the tests can use these points as the first vertices of the output. Area is the
// outer area minus the hole areas, with fabs ignoring each wire's direction. Perimeter includes
// each wire's closing segment.
Wires wires_of(const FaceInput& f) {
    Wires w;
    const auto add = [&](const std::vector<EdgeInput>& edges, bool outer) {
        const auto c = collect_wire_vertices(edges);
        w.points.insert(w.points.end(), c.points.begin(), c.points.end());
        const double a = std::fabs(polygon_area(c.points));
        w.area += outer ? a : -a;
        for (std::size_t k = 0; k < c.points.size(); ++k) {
            const Uv p = c.points[k], q = c.points[(k + 1) % c.points.size()];
            w.perimeter += std::hypot(q.u - p.u, q.v - p.v);
        }
    };
    add(f.boundary_edges, true);
    for (const auto& h : f.holes) add(h, false);
    return w;
}

double border_length(const std::vector<Uv>& v, const std::vector<Tri>& tris) {
    // Edges are keyed by sorted endpoints as in boundary_edges. Only edges used by one triangle
    // are summed, so a crack or a gap adds length beyond the wires' perimeter.
    std::map<std::pair<std::size_t, std::size_t>, int> count;
    for (const Tri& t : tris) {
        for (int e = 0; e < 3; ++e) count[{std::min(t[e], t[(e + 1) % 3]), std::max(t[e], t[(e + 1) % 3])}]++;
    }
    double len = 0.0;
    for (const auto& [k, n] : count) {
        if (n == 1) len += std::hypot(v[k.second].u - v[k.first].u, v[k.second].v - v[k.first].v);
    }
    return len;
}

// Returns the message of a MesherError, or "(no error)" when meshing succeeds. Any other exception
// is not caught here and fails the calling test.
std::string error_of(const FaceInput& f) {
    try {
        mesh_face(f);
    } catch (const MesherError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(FaceValidation, MessagesInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto fine = [](double t) { return MeshMode{MeshMode::Fine{t}}; };
    const auto ok = sides(rect(0, 0, 1, 1));
    struct Case {
        FaceInput face;
        std::string message;
    } cases[] = {
        {{0, {}, {}, true, {}}, "invalid input: boundary_edges must not be empty"},
        {{0, {ok[0], edge({{1, 0}})}, {}, true, fine(-1)},
         "invalid input: boundary_edges[1] must have at least 2 uv_points, got 1"},
        {{0, ok, {{}, sides(rect(0.2, 0.2, 0.4, 0.4)), {ok[0], ok[1], edge({})}}, true, {}},
         "invalid input: holes[2][2] must have at least 2 uv_points, got 0"},
        {{0, ok, {}, true, fine(0)}, "invalid input: target_edge_length must be positive, got 0"},
        {{0, ok, {}, true, fine(-0.5)},
         "invalid input: target_edge_length must be positive, got -0.5"},
        {{0, ok, {}, true, fine(nan)},
         "invalid input: target_edge_length must be positive, got NaN"},
        {{0, ok, {}, true, fine(-inf)},
         "invalid input: target_edge_length must be positive, got -inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.face), c.message);
}

TEST(FaceValidation, SizeFieldsThatWouldNotEnd) {
    // Zero, negative and NaN entries are refused, and the message names the index 3 and the value
    // as format_number prints it.
    for (double bad : {0.0, -2.0, std::nan("")}) {
        auto f = std::make_shared<SizeField>(SizeField::unit_default());
        f->target_h[3] = bad;
        FaceInput face{0, sides(rect(0, 0, 1, 1)), {}, true, MeshMode{MeshMode::Adaptive{f}}};
        EXPECT_EQ(error_of(face),
                  "invalid input: size_field target_h[3] must be positive, got " + format_number(bad));
    }
}

// Targets far below the face's size would run until memory runs out; they
// are refused before meshing, naming the parameter and the estimate.
TEST(FaceValidation, RequestsBeyondTheTriangleLimitAreRefused) {
    const auto ok = sides(rect(0, 0, 1, 1));
    // 1e-320 is a subnormal double. Even 1e-4 on a unit square exceeds the limit.
    for (double t : {1e-300, 1e-320, 1e-4}) {
        FaceInput face{0, ok, {}, true, MeshMode{MeshMode::Fine{t}}};
        const std::string err = error_of(face);
        // rfind with position 0 matches only at the start, so this checks that the message begins
        // with the parameter and its value.
        EXPECT_EQ(err.rfind("invalid input: target_edge_length " + format_number(t) + " asks for about ", 0), 0u)
            << err;
        EXPECT_NE(err.find("; at most 50000000 are meshed"), std::string::npos) << err;
    }
    // The same face at the scale of 1e-3 with a target of 1e-6 asks for the
    // same count: the estimate is relative to the face.
    FaceInput small{0, sides(rect(0, 0, 1e-3, 1e-3)), {}, true, MeshMode{MeshMode::Fine{1e-7}}};
    EXPECT_NE(error_of(small).find("asks for about 230940108"), std::string::npos) << error_of(small);
    // With every node set to h, the message reports the field's smallest target.
    for (double h : {1e-300, 1e-200}) {
        auto f = std::make_shared<SizeField>(SizeField::unit_default());
        f->target_h.assign(f->target_h.size(), h);
        FaceInput face{0, ok, {}, true, MeshMode{MeshMode::Adaptive{f}}};
        const std::string err = error_of(face);
        EXPECT_EQ(err.rfind("invalid input: size_field target_h (down to " + format_number(h) + ") asks for about ", 0), 0u)
            << err;
    }
    // Within the limit the face meshes.
    FaceInput fine{0, ok, {}, true, MeshMode{MeshMode::Fine{0.05}}};
    // A target of 0.05 on the unit square is well within the limit.
    EXPECT_EQ(error_of(fine), "(no error)");
}

TEST(WireCollection, JoinsEdgesAndClosesTheLoop) {
    using Seg = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        const char* name;
        std::vector<EdgeInput> wire;
        std::vector<Uv> points;
    } cases[] = {
        {"four edges meeting end to end", sides(rect(0, 0, 1, 1)), rect(0, 0, 1, 1)},
        {"one closed polyline loses its last point", {edge({{0, 0}, {1, 0}, {0, 1}, {0, 0}})},
         {{0, 0}, {1, 0}, {0, 1}}},
        {"open polyline is closed by a segment", {edge({{0, 0}, {1, 0}, {0, 1}})},
         {{0, 0}, {1, 0}, {0, 1}}},
        {"reversed edge starts at its last point",
         {edge({{0, 0}, {1, 0}}), edge({{0, 1}, {1, 1}, {1, 0}}, true)},
         {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
        {"gap under 1e-12 is closed", {edge({{1, 1}, {0, 0}}), edge({{0.5e-12, 0}, {0, 1}})},
         {{1, 1}, {0, 0}, {0, 1}}},
        {"gap of exactly 1e-12 is kept", {edge({{1, 1}, {0, 0}}), edge({{1e-12, 0}, {0, 1}})},
         {{1, 1}, {0, 0}, {1e-12, 0}, {0, 1}}},
        {"repeated points inside a polyline are kept", {edge({{0, 0}, {1, 0}, {1, 0}, {0, 1}})},
         {{0, 0}, {1, 0}, {1, 0}, {0, 1}}},
        {"a degenerate edge is one point", {edge({{2, 2}, {2, 2}})}, {{2, 2}}},
        {"no edges", {}, {}},
    };
    // Every case expects one closed loop: segment k joins point k to point (k + 1) % n, and the
    // segment count equals the point count.
    for (const auto& c : cases) {
        const auto w = collect_wire_vertices(c.wire);
        EXPECT_EQ(w.points, c.points) << c.name;
        Seg segs;
        for (std::size_t k = 0; k < c.points.size(); ++k) segs.emplace_back(k, (k + 1) % c.points.size());
        EXPECT_EQ(w.segments, segs) << c.name;
        EXPECT_EQ(w.segment_count, c.points.size()) << c.name;
    }
}

TEST(FaceMesh, CoversExactlyTheFaceInEveryMode) {
    for (const Shape& s : shapes()) {
        const Wires w = wires_of(s.face);
        // Mode 0 keeps the face's own mode, mode 1 uses a fine target of fine_t, and mode 2 uses
        // an adaptive field built over the wire points.
        for (int mode = 0; mode < 3; ++mode) {
            FaceInput face = s.face;
            if (mode == 1) face.mode.value = MeshMode::Fine{s.fine_t};
            if (mode == 2) face.mode.value = MeshMode::Adaptive{field_for(w.points, s.fine_t)};
            const std::string what = std::string(s.name) + " mode " + std::to_string(mode);
            const FaceOutput out = mesh_face(face);
            ASSERT_EQ(out.num_boundary_vertices, w.points.size()) << what;
            EXPECT_EQ(out.face_id, s.face.face_id) << what;
            // The wire points form the first num_boundary_vertices output vertices, and the
            // interior vertices follow in order.
            std::vector<Uv> v = w.points;
            v.insert(v.end(), out.interior_uv_vertices.begin(), out.interior_uv_vertices.end());

            // ccw, no repeats, every edge in at most two triangles of opposite
            // direction; equal area and equal border length then leave no
            // gap, overlap or crack.
            ASSERT_EQ(mesh_problem(v, out.triangles), "") << what;
            EXPECT_NEAR(total_area(v, out.triangles), w.area, 1e-9 * w.area) << what;
            EXPECT_NEAR(border_length(v, out.triangles), w.perimeter, 1e-9 * w.perimeter) << what;
            // A centroid strictly inside the box would mean a triangle covers the hole or the
            // cut-away region. Points on the box's edge do not count.
            if (s.empty_box) {
                const auto& b = *s.empty_box;
                for (const Tri& t : out.triangles) {
                    const double cu = (v[t[0]].u + v[t[1]].u + v[t[2]].u) / 3;
                    const double cv = (v[t[0]].v + v[t[1]].v + v[t[2]].v) / 3;
                    EXPECT_FALSE(cu > b[0] && cv > b[1] && cu < b[2] && cv < b[3]) << what;
                }
            }
            // The face's own mode adds no interior vertices.
            if (mode == 0) {
                EXPECT_TRUE(out.interior_uv_vertices.empty()) << what;
            }
            if (mode == 1) {
                // Fine mode must add interior points and keep every edge within 1.5 times the
                // target.
                EXPECT_LE(longest_edge(v, out.triangles), 1.5 * s.fine_t) << what;
                EXPECT_GT(out.interior_uv_vertices.size(), 0u) << what;
            }
        }
    }
}

TEST(FaceMesh, CoarseIsTheFlippedConstrainedTriangulation) {
    const Shape s = shapes()[3];  // disc with holes
    const FaceOutput out = mesh_face(s.face);

    cdt::CDTInput in;
    // Builds the CDT input by hand from the three wires. Each wire's segment indices are shifted
    // by the vertices already added, and loop_ranges records each wire's span of segments.
    for (const auto* wire : {&s.face.boundary_edges, &s.face.holes[0], &s.face.holes[1]}) {
        const auto w = collect_wire_vertices(*wire);
        const std::size_t p = in.vertices.size(), seg = in.segments.size();
        for (const auto& [a, b] : w.segments) in.segments.emplace_back(a + p, b + p);
        in.vertices.insert(in.vertices.end(), w.points.begin(), w.points.end());
        in.loop_ranges.emplace_back(seg, seg + w.segment_count);
    }
    cdt::CDT cdt(in);
    cdt.build(in);
    cdt::CDTOutput expected = std::move(cdt).into_output(in);
    // With null arguments, the swap passes followed by sanitize must give exactly the triangles
    // that coarse mode returns.
    cdt::refine::swap_edges(expected, nullptr, nullptr);
    cdt::refine::swap_for_valence(expected, nullptr);
    expected.sanitize();
    EXPECT_EQ(out.triangles, expected.triangles);
}

TEST(FaceMesh, OneOrTwoPointsGiveNoTriangles) {
    const std::vector<std::vector<EdgeInput>> wires = {
        {edge({{0, 0}, {0, 0}})}, {edge({{0, 0}, {1, 0}})}, {edge({{0, 0}, {1, 0}, {0, 0}})}};
    for (const auto& wire : wires) {
        for (const MeshMode& mode : {MeshMode{}, MeshMode{MeshMode::Fine{0.1}}}) {
            const FaceOutput out = mesh_face({7, wire, {}, true, mode});
            EXPECT_TRUE(out.triangles.empty());
            EXPECT_TRUE(out.interior_uv_vertices.empty());
            // The boundary count still reports the collected wire points, even though no triangles
            // are made.
            EXPECT_EQ(out.num_boundary_vertices, collect_wire_vertices(wire).points.size());
        }
    }
}

TEST(FaceMesh, WiresThatCannotBeNumberedOrCrossAreRefused) {
    struct Case {
        const char* name;
        FaceInput face;
        // Points are numbered along the wires in collection order. In the second case the outer
        // square takes 0 to 3, so the hole's (4, 4) is point 5 and coincides with outer corner 2.
        // The first case shows that a repeat kept by wire collection is refused here.
        std::string message;
    } cases[] = {
        {"point repeated inside a polyline",
         {0, {edge({{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}})}, {}, true, {}},
         "invalid input: wire point 2 (1, 0) coincides with wire point 1"},
        {"hole shares a point with the outer wire",
         {0, sides(rect(0, 0, 4, 4)), {sides({{2, 2}, {4, 4}, {2, 3}})}, true, {}},
         "invalid input: wire point 5 (4, 4) coincides with wire point 2"},
        {"self-crossing outer wire",
         {0, sides({{0, 0}, {2, 2}, {2, 0}, {0, 2}}), {}, true, {MeshMode::Fine{0.5}}},
         "invalid input: segment 2 (2, 3) crosses another wire segment"},
    };
    // In the bow-tie, segment 2 joins points 2 and 3, (2, 0) to (0, 2), and crosses segment 0.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.face), c.message) << c.name;
}

TEST(FaceMesh, SameResultOnManyThreads) {
    FaceInput face = shapes()[3].face;
    face.mode.value = MeshMode::Fine{0.1};
    const FaceOutput serial = mesh_face(face);
    std::vector<FaceOutput> results(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of results, which was sized before any thread started
    // so the references stay valid. The face is only read.
    for (auto& r : results) threads.emplace_back([&] { r = mesh_face(face); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        EXPECT_EQ(r.triangles, serial.triangles);
        EXPECT_EQ(r.interior_uv_vertices, serial.interior_uv_vertices);
    }
}
