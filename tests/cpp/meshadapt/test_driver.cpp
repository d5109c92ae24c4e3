/*
 * Tests the mesh-adaptation driver end to end: the initial constrained triangulation, the split,
 * collapse, swap and smooth iteration, the flat-list step API and the parallel entry point. A
 * literal reference iteration rebuilds the edge lists from scratch on every pass. The driver must
 * reproduce its mesh exactly, vertex for vertex and triangle for triangle. Small helpers in the
 * anonymous namespace measure orientation, area and boundary. The tests use them to check that
 * each output is a counter-clockwise, fully used cover of the input polygon.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>

#include "core/meshadapt/bds.hpp"
#include "core/meshadapt/driver.hpp"
#include "core/meshadapt/ops.hpp"
#include "fixtures.hpp"

using namespace tessara;
using namespace tessara::meshadapt;
using namespace tessara::meshadapt::testing;

namespace {

// Twice the signed area of triangle t, positive when its corners run counter-clockwise; for
// (0,0),(1,0),(0,1) it gives 1.
double area2(const UvMesh& m, const Tri& t) {
    const Uv a = m.vertices[t[0]], b = m.vertices[t[1]], c = m.vertices[t[2]];
    return (b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u);
}

// Well-formed output: indices in range, every vertex used, faces strictly
// counter-clockwise. Returns the total UV area.
double expect_well_formed(const UvMesh& m, const char* what) {
    std::vector<bool> used(m.vertices.size(), false);
    double total = 0.0;
    for (const Tri& t : m.triangles) {
        for (std::size_t v : t) {
            EXPECT_LT(v, m.vertices.size()) << what;
            // An out-of-range index would also write past the end of used and make area2 read
            // outside vertices, so checking stops here after recording the failure.
            if (v >= m.vertices.size()) return 0.0;
            used[v] = true;
        }
        EXPECT_GT(area2(m, t), 0.0) << what;
        total += area2(m, t) / 2;
    }
    // A result without triangles, such as a collinear input, may keep its vertices unused, so the
    // unused-vertex check only applies once faces exist.
    if (!m.triangles.empty()) {
        for (std::size_t v = 0; v < used.size(); ++v) EXPECT_TRUE(used[v]) << what << ": vertex " << v << " unused";
    }
    return total;
}

// Edges used by exactly one triangle.
std::vector<std::pair<std::size_t, std::size_t>> boundary_edges(const UvMesh& m) {
    // Each undirected edge is keyed by its sorted endpoints, so both directions of a shared edge
    // land on one counter. A square split along one diagonal gives five keys: the diagonal counts
    // 2 and each of the four sides counts 1.
    std::map<std::pair<std::size_t, std::size_t>, int> count;
    for (const Tri& t : m.triangles) {
        for (int i = 0; i < 3; ++i) count[{std::min(t[i], t[(i + 1) % 3]), std::max(t[i], t[(i + 1) % 3])}]++;
    }
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& [e, n] : count) {
        if (n == 1) out.push_back(e);
    }
    return out;
}

const std::vector<Uv> kSquare10{{0, 0}, {10, 0}, {10, 10}, {0, 10}};

SizeField square_field(double target, double e = 1.0, double g = 1.0) {
    // c(x) builds a function that ignores (u, v) and returns x, so the target, E and G are the
    // same everywhere while F is fixed at zero.
    const auto c = [](double x) { return [x](double, double) { return x; }; };
    return field(3, 3, 10, 10, c(target), c(e), c(0.0), c(g));
}

}  // namespace

// The iteration exactly as the algorithm is stated: edge lists from a
// marking walk over every half-edge ever created, ratios recomputed in the
// sort and before each edit. The driver's incremental live-face lists and
// cached ratios must give the same mesh.
bool literal_step(BDSMesh& m, const SizeField& sf, const MeshAdaptParams& params) {
    // Walks half-edges in index order and keeps the first of each twin pair, so every live
    // interior edge appears once. Boundary half-edges (no twin) and those of deleted faces are
    // skipped, which is why boundary edges are never split, collapsed or swapped here.
    const auto edges = [&m] {
        std::vector<bool> marked(m.half_edges.size(), false);
        std::vector<std::size_t> out;
        for (const BDSHalfEdge& he : m.half_edges) {
            if (marked[he.id] || he.face == NONE || m.faces[he.face].deleted || he.twin == NONE) continue;
            out.push_back(he.id);
            marked[he.id] = marked[he.twin] = true;
        }
        return out;
    };
    // An earlier edit in the same pass may have deleted the face of h or cut its twin, so each
    // listed edge is checked again before use.
    const auto valid = [&m](std::size_t h) {
        return !m.faces[m.half_edges[h].face].deleted && m.half_edges[h].twin != NONE;
    };
    const auto ratio = [&](std::size_t h) { return edge_length_ratio(m, sf, h); };
    bool changed = false;
    auto list = edges();
    // Longest edges in metric come first, and stable_sort keeps index order among ties. The ratio
    // is recomputed on every comparison rather than cached.
    std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) { return ratio(a) > ratio(b); });
    for (std::size_t h : list) {
        if (valid(h) && ratio(h) > params.split_threshold && split_edge_metric(m, h, sf).done) changed = true;
    }
    list = edges();
    // The list is rebuilt after the splits and sorted shortest first, so collapses see the edges
    // the splits created.
    std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) { return ratio(a) < ratio(b); });
    for (std::size_t h : list) {
        if (!valid(h) || !(ratio(h) < params.collapse_threshold)) continue;
        // The third argument of collapse_edge is the vertex removed. When the origin lies on the
        // boundary the destination is removed instead, so a boundary vertex is kept whenever it
        // can be.
        const std::size_t o = m.half_edges[h].origin;
        if (collapse_edge(m, h, m.vertices[o].on_boundary ? m.destination(h) : o)) changed = true;
    }
    for (std::size_t h : edges()) {
        if (valid(h) && swap_edge_with_sf(m, h, sf)) changed = true;
    }
    // Vertices with no half-edge have been collapsed away and boundary vertices stay fixed. Metric
    // smoothing is tried first, and plain smoothing runs only when it declines. Smoothing does not
    // set changed, so only splits, collapses and swaps keep the iteration going.
    for (std::size_t v = 0; v < m.vertices.size(); ++v) {
        if (m.vertices[v].half_edge == NONE || m.vertices[v].on_boundary) continue;
        if (!smooth_vertex_metric(m, v, sf)) smooth_vertex(m, v);
    }
    return changed;
}

TEST(InitialCdt, KeepsFacesInsideThePolygon) {
    struct Case {
        const char* name;
        std::vector<Uv> poly;
        double area;
    } cases[] = {
        {"triangle", {{0, 0}, {1, 0}, {0, 1}}, 0.5},
        {"clockwise square", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, 1.0},
        {"L shape", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 3.0},
        {"comb", {{0, 0}, {5, 0}, {5, 3}, {4, 3}, {4, 1}, {3, 1}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}}, 11.0},
        {"repeated point", {{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}}, 1.0},
    };
    // expect_well_formed demands positive area for every face, so the clockwise square also checks
    // that orientation is corrected. The comb is 5 by 3 minus two 1 by 2 notches, giving 15 - 4 =
    // 11.
    for (const auto& c : cases) {
        const UvMesh m = build_initial_cdt(c.poly);
        EXPECT_NEAR(expect_well_formed(m, c.name), c.area, 1e-12) << c.name;
    }
}

// A refused first point must not shift the closing segment onto a missing
// handle; the remaining points still form the loop.
TEST(InitialCdt, RefusedPointsAreLeftOutOfTheLoop) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<Uv> poly;
    } cases[] = {
        {"nan first", {{nan, 0}, {0, 0}, {4, 0}, {4, 4}, {0, 4}}},
        {"inf in the middle", {{0, 0}, {4, 0}, {inf, 2}, {4, 4}, {0, 4}}},
        {"huge last", {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {1e300, 1e300}}},
    };
    // Each case holds one unusable point among the four corners of a 4 by 4 square. Dropping it
    // leaves exactly 4 vertices and area 16.
    for (const auto& c : cases) {
        const UvMesh m = build_initial_cdt(c.poly);
        EXPECT_EQ(m.vertices.size(), 4u) << c.name;
        EXPECT_NEAR(expect_well_formed(m, c.name), 16.0, 1e-12) << c.name;
    }
}

TEST(Driver, DegeneratePolygonsGiveShortResults) {
    // An empty polygon gives no vertices, and a two-point polygon gives neither triangles nor,
    // from meshadapt_init, vertices.
    const SizeField sf = uniform(0.1);
    EXPECT_TRUE(mesh_face_meshadapt({}, sf).vertices.empty());
    EXPECT_TRUE(mesh_face_meshadapt({{0, 0}, {1, 1}}, sf).triangles.empty());
    EXPECT_TRUE(meshadapt_init({{0, 0}, {1, 1}}, sf).vertices.empty());

    // Four collinear points are kept as vertices but bound no area, so no triangle is produced.
    const UvMesh line = mesh_face_meshadapt({{0, 0}, {1, 0}, {2, 0}, {3, 0}}, sf);
    EXPECT_EQ(line.vertices.size(), 4u);
    EXPECT_TRUE(line.triangles.empty());
    // Three coincident points merge into one vertex.
    const UvMesh point = meshadapt_init({{1, 1}, {1, 1}, {1, 1}}, sf);
    EXPECT_EQ(point.vertices, (std::vector<Uv>{{1, 1}}));
    EXPECT_TRUE(point.triangles.empty());

    // A bow-tie loop crosses itself; the crossing segment is skipped.
    const UvMesh bowtie = mesh_face_meshadapt({{0, 0}, {2, 2}, {2, 0}, {0, 2}}, sf, {3, 0.7, 1.4});
    expect_well_formed(bowtie, "bow-tie");
}

TEST(Driver, TriangleStaysOneTriangleWhateverTheField) {
    const std::vector<Uv> tri{{0, 0}, {1, 0}, {0, 1}};
    // Every edge of a single triangle is a boundary edge, so no split, collapse or swap applies
    // and it has no interior vertex to smooth. A zero target and a stretched metric must not
    // change that either.
    for (const SizeField& sf : {uniform(1.0), uniform(1e-6), uniform(0.0), uniform(1.0, 1e6, 0.0, 1e-6)}) {
        const UvMesh m = mesh_face_meshadapt(tri, sf);
        EXPECT_EQ(m.vertices, tri);
        EXPECT_EQ(m.triangles, (std::vector<Tri>{{0, 1, 2}}));
        EXPECT_FALSE(meshadapt_face_step(m.vertices, m.triangles, sf, {}).changed);
    }
}

TEST(Driver, EdgeRatio) {
    const BDSMesh m = grid(1, 10.0);
    const std::size_t diag = find_half_edge(m, 0, 3);
    // grid(1, 10.0) is one cell of side 10, and 0-3 is its diagonal. Euclidean length sqrt(200)
    // against target 2 gives a ratio of about 7.07.
    EXPECT_NEAR(edge_length_ratio(m, square_field(2.0), diag), std::sqrt(200.0) / 2, 1e-12);
    // Edge 0-1 runs 10 along u, and E = 4 makes its metric length sqrt(4 * 100) = 20; against
    // target 1 that is 20.
    EXPECT_NEAR(edge_length_ratio(m, square_field(1.0, 4.0, 1.0), find_half_edge(m, 0, 1)), 20.0, 1e-12);
    // A zero target gives the largest double rather than an infinite or NaN ratio.
    EXPECT_EQ(edge_length_ratio(m, square_field(0.0), diag), std::numeric_limits<double>::max());
}

// Square of side 10, target 1, identity metric: interior edges get split
// down towards 1 while boundary edges are never split.
TEST(Driver, SquareRefinesInteriorOnlyAndKeepsInvariants) {
    const SizeField sf = square_field(1.0);
    const UvMesh init = meshadapt_init(kSquare10, sf);
    BDSMesh mesh = BDSMesh::from_triangles(init.vertices, init.triangles);
    bool changed = true;
    // The step runs until nothing changes or ten iterations pass, and the half-edge structure is
    // validated after every step.
    for (int it = 0; it < 10 && changed; ++it) {
        changed = meshadapt_step(mesh, sf, {});
        ASSERT_EQ(check_bds_mesh(mesh), "") << "iteration " << it;
    }
    const UvMesh out = mesh.to_triangles();
    // The driver with default parameters must place the same vertices as this hand-driven loop.
    EXPECT_EQ(out.vertices, mesh_face_meshadapt(kSquare10, sf).vertices);
    EXPECT_NEAR(expect_well_formed(out, "square"), 100.0, 1e-9);
    EXPECT_GT(out.triangles.size(), 20u);
    // The boundary is still the four sides between the four corners.
    const auto bd = boundary_edges(out);
    // Only the four original sides remain on the boundary, so no vertex was ever inserted on a
    // boundary edge.
    EXPECT_EQ(bd.size(), 4u);
    for (const auto& [a, b] : bd) {
        for (std::size_t v : {a, b}) {
            const Uv p = out.vertices[v];
            EXPECT_TRUE((p.u == 0 || p.u == 10) && (p.v == 0 || p.v == 10));
        }
    }
}

TEST(Driver, MatchesTheLiteralIteration) {
    const SizeField sf = field(
        5, 5, 10, 10, [](double u, double v) { return 0.4 + 0.1 * u + 0.05 * v; },
        [](double u, double) { return 1.0 + 0.5 * u; }, [](double, double v) { return 0.05 * v; },
        [](double, double) { return 2.0; });
    const std::vector<Uv> poly{{0, 0}, {10, 0}, {10, 4}, {6, 4}, {6, 10}, {0, 10}};
    const UvMesh init = meshadapt_init(poly, sf);
    BDSMesh ref = BDSMesh::from_triangles(init.vertices, init.triangles);
    // The reference runs at most six literal steps and stops early once a step changes nothing.
    for (int it = 0; it < 6 && literal_step(ref, sf, {}); ++it) {
    }
    const UvMesh expect = ref.to_triangles();
    // The driver is given six iterations to match the reference loop's cap of six.
    const UvMesh got = mesh_face_meshadapt(poly, sf, {6, 0.7, 1.4});
    EXPECT_GT(got.triangles.size(), 100u);
    EXPECT_EQ(got.vertices, expect.vertices);
    EXPECT_EQ(got.triangles, expect.triangles);
}

TEST(Driver, ZeroIterationsReturnInitialMesh) {
    const SizeField sf = square_field(1.0);
    const std::vector<Uv> poly{{0, 0}, {10, 0}, {10, 5}, {5, 5}, {5, 10}, {0, 10}};
    const UvMesh init = meshadapt_init(poly, sf);
    const UvMesh zero = mesh_face_meshadapt(poly, sf, {0, 0.7, 1.4});
    EXPECT_EQ(zero.vertices, init.vertices);
    EXPECT_EQ(zero.triangles, init.triangles);
}

// The flat-list step accepts its own output, so a caller can iterate it.
TEST(Driver, StepAcceptsItsOwnOutput) {
    const SizeField sf = field(
        3, 3, 10, 10, [](double u, double) { return 0.5 + 0.2 * u; }, [](double, double) { return 1.0; },
        [](double, double) { return 0.0; }, [](double, double v) { return 1.0 + v; });
    UvMesh m = meshadapt_init(kSquare10, sf);
    bool changed = true;
    int steps = 0;
    // Each step's output is fed back in as the next input, until a step reports no change or 30
    // steps pass.
    for (; steps < 30 && changed; ++steps) {
        const StepResult r = meshadapt_face_step(m.vertices, m.triangles, sf, {});
        changed = r.changed;
        m = {r.vertices, r.triangles};
        EXPECT_NEAR(expect_well_formed(m, "step"), 100.0, 1e-9);
    }
    EXPECT_GT(steps, 1);
    EXPECT_GT(m.triangles.size(), 50u);
}

// Anisotropic field: u lengths count double, so edges should end up about
// half as long along u as along v, most of them near the target in metric.
TEST(Driver, AdaptsToAnisotropicMetric) {
    const SizeField sf = square_field(1.0, 4.0, 1.0);
    const UvMesh out = mesh_face_meshadapt(kSquare10, sf, {20, 0.7, 1.4});
    EXPECT_NEAR(expect_well_formed(out, "anisotropic"), 100.0, 1e-9);
    const BDSMesh m = BDSMesh::from_triangles(out.vertices, out.triangles);
    std::size_t interior = 0, good = 0;
    for (const BDSHalfEdge& he : m.half_edges) {
        // Each interior edge is counted once, through its lower-numbered half-edge.
        if (he.twin == NONE || he.twin < he.id) continue;
        ++interior;
        const double r = edge_length_ratio(m, sf, he.id);
        good += r >= 0.5 && r <= 1.5;
    }
    EXPECT_GT(interior, 100u);
    // At least 80 % of interior edges must have a metric ratio between 0.5 and 1.5.
    EXPECT_GT(double(good), 0.8 * double(interior));
}

TEST(Driver, StepRejectsBadIndexAndSurvivesGarbage) {
    const SizeField sf = uniform(0.3);
    try {
        // The mesh has five vertices, so index 7 must throw std::invalid_argument with this exact
        // message.
        meshadapt_face_step({{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 2}}, {{0, 1, 7}}, sf, {});
        ADD_FAILURE() << "accepted index 7 of 5 vertices";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "triangle vertex index out of bounds");
    }
    // Clockwise, repeated, degenerate and non-manifold triangles: the step
    // must finish with indices in range.
    std::mt19937 rng(3);
    // The fixed seed makes the 150 rounds reproducible. Points lie on a 4 by 4 integer lattice and
    // corners are drawn at random, so coincident points, repeated corners and collinear or
    // clockwise faces all occur.
    for (int round = 0; round < 150; ++round) {
        const std::size_t nv = 3 + rng() % 8;
        std::vector<Uv> pts;
        for (std::size_t i = 0; i < nv; ++i) pts.push_back({double(rng() % 4), double(rng() % 4)});
        std::vector<Tri> tris;
        for (std::size_t t = 1 + rng() % 14; t > 0; --t) tris.push_back({rng() % nv, rng() % nv, rng() % nv});
        const StepResult r = meshadapt_face_step(pts, tris, sf, {});
        for (const Tri& t : r.triangles) {
            for (std::size_t v : t) ASSERT_LT(v, r.vertices.size());
        }
    }
}

TEST(Driver, ParallelKeepsInputOrder) {
    EXPECT_TRUE(mesh_faces_meshadapt_parallel({}).empty());
    std::vector<std::pair<std::vector<Uv>, SizeField>> faces;
    // Squares of side 2 to 9 with targets 0.5 to 1.2, so each face gives a different mesh.
    for (int i = 0; i < 8; ++i) {
        const double s = 2.0 + i;
        faces.push_back({{{0, 0}, {s, 0}, {s, s}, {0, s}}, square_field(0.5 + 0.1 * i)});
    }
    // A two-point face is added last to check that a degenerate entry still keeps its slot in the
    // output.
    faces.push_back({{{0, 0}, {1, 1}}, square_field(1.0)});
    const std::vector<UvMesh> out = mesh_faces_meshadapt_parallel(faces, {5, 0.7, 1.4});
    ASSERT_EQ(out.size(), faces.size());
    // Each parallel result must equal the serial single-face result at the same index, which shows
    // that order is kept and the results do not depend on one another.
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const UvMesh one = mesh_face_meshadapt(faces[i].first, faces[i].second, {5, 0.7, 1.4});
        EXPECT_EQ(out[i].vertices, one.vertices) << i;
        EXPECT_EQ(out[i].triangles, one.triangles) << i;
    }
}
