// Passes on exported face triangulations: shape quality, quality and valence
// flips, long-edge splits and short-edge collapses.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cdt/mesh_checks.hpp"
#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"

using namespace tessara;
using namespace tessara::cdt;
using namespace tessara::cdt::refine;
using tessara::testing::border_vertices;
using tessara::testing::longest_edge;
using tessara::testing::make_grid;
using tessara::testing::mesh_problem;
using tessara::testing::total_area;

namespace {

SizeField constant_field(double h, double e = 1.0, double f = 0.0, double g = 1.0) {
    SizeField s = SizeField::unit_default();
    s.u_max = s.v_max = 4.0;
    s.target_h.assign(4, h);
    s.metric_e.assign(4, e);
    s.metric_f.assign(4, f);
    s.metric_g.assign(4, g);
    return s;
}

bool references(const std::vector<Tri>& tris, std::size_t v) {
    return std::any_of(tris.begin(), tris.end(), [&](const Tri& t) {
        return t[0] == v || t[1] == v || t[2] == v;
    });
}

bool has_edge(const std::vector<Tri>& tris, std::size_t a, std::size_t b) {
    return std::any_of(tris.begin(), tris.end(), [&](const Tri& t) {
        for (int k = 0; k < 3; ++k) {
            if ((t[k] == a && t[(k + 1) % 3] == b) || (t[k] == b && t[(k + 1) % 3] == a)) return true;
        }
        return false;
    });
}

}  // namespace

TEST(Quality, EquilateralDegenerateAndMetric) {
    const double s3 = std::sqrt(3.0);
    EXPECT_NEAR(triangle_quality_metric(nullptr, {0, 0}, {1, 0}, {0.5, s3 / 2}), 1.0, 1e-12);
    EXPECT_EQ(triangle_quality_metric(nullptr, {1, 1}, {1, 1}, {1, 1}), 0.0);
    EXPECT_EQ(triangle_quality_metric(nullptr, {0, 0}, {1, 0}, {2, 0}), 0.0);
    // E = 4 doubles u lengths: a triangle half as wide is equilateral there.
    const SizeField stretch = constant_field(1.0, 4.0);
    EXPECT_NEAR(triangle_quality_metric(&stretch, {0, 0}, {0.5, 0}, {0.25, s3 / 2}), 1.0, 1e-12);
    EXPECT_NEAR(edge_length(&stretch, {0, 0}, {1, 1}), std::sqrt(5.0), 1e-15);
    const SizeField negative = constant_field(1.0, -1.0, 0.0, -1.0);
    EXPECT_EQ(edge_length(&negative, {0, 0}, {1, 1}), 0.0);
}

// With a shear term F the metric's frame must still give metric lengths and
// angles (from the inner product d^T [[E, F], [F, G]] d'), and unmap must undo
// map.
TEST(Quality, ShearedMetricFrame) {
    const double e = 4.0, f = 1.5, g = 2.0;
    const SizeField shear = constant_field(1.0, e, f, g);
    const auto dot = [&](Uv a, Uv b) { return e * a.u * b.u + f * (a.u * b.v + a.v * b.u) + g * a.v * b.v; };
    const detail::Frame fr = detail::frame_at(&shear, {1, 1});
    for (const Uv d : {Uv{1, 0}, Uv{0, 1}, Uv{1, 1}, Uv{1, -2}}) {
        EXPECT_NEAR(fr.length(d), std::sqrt(dot(d, d)), 1e-14) << d.u << ", " << d.v;
        const Uv back = fr.unmap(fr.map(d));
        EXPECT_NEAR(back.u, d.u, 1e-15);
        EXPECT_NEAR(back.v, d.v, 1e-15);
    }
    const Uv p0{1, 1}, p1{1.3, 1.1}, p2{1.05, 1.4};
    double want = 4.0;
    for (int k = 0; k < 3; ++k) {
        const Uv a = k == 0 ? p0 : (k == 1 ? p1 : p2), b = k == 0 ? p1 : (k == 1 ? p2 : p0), c = k == 0 ? p2 : (k == 1 ? p0 : p1);
        const Uv x{b.u - a.u, b.v - a.v}, y{c.u - a.u, c.v - a.v};
        want = std::min(want, std::acos(dot(x, y) / std::sqrt(dot(x, x) * dot(y, y))));
    }
    EXPECT_NEAR(smallest_angle(&shear, p0, p1, p2), want, 1e-12);
}

// A thin quadrilateral (0,0), (4,0) split along its long diagonal 0-1; both
// passes would rather cut it along 2-3, whichever way the lower-numbered
// triangle runs along the edge.
TEST(Flips, QualityAndValenceRules) {
    const std::vector<Uv> v = {{0, 0}, {4, 0}, {2, -0.3}, {2, 0.3}};
    const std::vector<Tri> q_to_p = {{1, 0, 2}, {0, 1, 3}};  // lower triangle runs 1 -> 0
    const std::vector<Tri> p_to_q = {{0, 1, 3}, {1, 0, 2}};
    const std::vector<Tri> flipped = {{2, 3, 0}, {3, 2, 1}};
    struct Case {
        const char* name;
        std::vector<Tri> tris;
        std::size_t nb;
        std::optional<SeamSet> seams;
        bool quality_flips, valence_flips;
    } cases[] = {
        {"improving flip", q_to_p, 2, std::nullopt, true, true},
        {"lower triangle runs p to q", p_to_q, 2, std::nullopt, true, true},
        {"both opposite vertices on the wire", q_to_p, 4, std::nullopt, false, false},
        {"seam at an end point", q_to_p, 2, SeamSet{{0}}, false, false},
        {"empty seam set protects nothing", q_to_p, 2, SeamSet{}, true, true},
        {"valence deviation unchanged", q_to_p, 0, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        const SeamSet* seams = c.seams ? &*c.seams : nullptr;
        CDTOutput a{v, c.tris, c.nb};
        swap_edges(a, nullptr, seams);
        EXPECT_EQ(a.triangles, c.quality_flips ? flipped : c.tris) << c.name;
        CDTOutput b{v, c.tris, c.nb};
        swap_for_valence(b, seams);
        EXPECT_EQ(b.triangles, c.valence_flips ? flipped : c.tris) << c.name;
    }
}

TEST(Split, BringsEveryEdgeUnderTheLimitAndKeepsTheOutline) {
    const std::vector<Uv> v = {{0, 0}, {4, 0}, {0, 4}};
    const SizeField field = constant_field(1.0);
    struct Case {
        const char* name;
        const SizeField* field;
        std::optional<double> t;
    } cases[] = {{"target length", nullptr, 1.0}, {"identity metric, h = 1", &field, std::nullopt}};
    for (const auto& c : cases) {
        CDTOutput out{v, {{0, 1, 2}}, 3};
        split_long_edges(out, c.field, c.t, nullptr);
        EXPECT_LE(longest_edge(out.vertices, out.triangles), 1.4) << c.name;
        EXPECT_GT(out.vertices.size(), 3u) << c.name;
        EXPECT_EQ(mesh_problem(out.vertices, out.triangles), "") << c.name;
        EXPECT_DOUBLE_EQ(total_area(out.vertices, out.triangles), 8.0) << c.name;
        // Vertices on the border sit on the original sides.
        for (std::size_t b : border_vertices(out.triangles)) {
            const Uv p = out.vertices[b];
            EXPECT_TRUE(p.u == 0 || p.v == 0 || p.u + p.v == 4) << c.name << " vertex " << b;
        }
    }
}

// Vertex 2 lies within rounding of edge 0-1: a midpoint split of 0-1 would
// leave a flat half, so the sliver must go another way.
TEST(Split, SliverWithinRoundingOfTheEdge) {
    const std::vector<Uv> v = {{5, 0.024999999999999998},
                               {0.51677587155786686, 0.025},
                               {1.4565270326490309, 0.025},
                               {2.5, -1}};
    CDTOutput out{v, {{1, 0, 2}, {0, 1, 3}}, 4};
    const double area = total_area(v, out.triangles);
    split_long_edges(out, nullptr, 1.0, nullptr);
    EXPECT_EQ(mesh_problem(out.vertices, out.triangles), "");
    EXPECT_NEAR(total_area(out.vertices, out.triangles), area, 1e-12);
    EXPECT_LE(longest_edge(out.vertices, out.triangles), 1.4);
}

// The listing the collapse pass's ties depend on: triangles never split keep
// their order, then each split's halves in the order they were made (the
// older triangle first, its half at the edge's lower end first, starting
// there). One long diagonal, and then a fan where each split makes the
// next edge long, take the few-edge path and its hand-over to the full one.
TEST(Split, HalvesAreListedInTheOrderTheyWereMade) {
    CDTOutput out{{{0, 0}, {1.2, 0}, {1.2, 1}, {0, 1}}, {{0, 1, 2}, {0, 2, 3}}, 4};
    split_long_edges(out, nullptr, 1.0, nullptr);
    ASSERT_EQ(out.vertices.size(), 5u);
    EXPECT_TRUE(out.vertices[4] == (Uv{0.6, 0.5}));
    EXPECT_EQ(out.triangles, (std::vector<Tri>{{0, 1, 4}, {4, 1, 2}, {0, 4, 3}, {4, 2, 3}}));

    std::vector<Uv> fan = {{0, 0}};
    std::vector<Tri> tris;
    for (int k = 0; k <= 12; ++k) fan.push_back({30.0 * std::cos(0.1 * k), 30.0 * std::sin(0.1 * k)});
    for (std::size_t k = 1; k + 1 < fan.size(); ++k) tris.push_back({0, k, k + 1});
    CDTOutput big{fan, tris, fan.size()};
    split_long_edges(big, nullptr, 1.0, nullptr);
    EXPECT_EQ(mesh_problem(big.vertices, big.triangles), "");
    EXPECT_LE(longest_edge(big.vertices, big.triangles), 1.4);
    EXPECT_NEAR(total_area(big.vertices, big.triangles), total_area(fan, tris), 1e-9);
}

// A mesh with a few dozen long edges is split without the neighbour links;
// it must come out as the full pass makes it. The full pass is forced by a
// far strip of many more edges just over the limit, split after all of the
// grid's (their ratio is lower): the grid's part of that result, its new
// vertices renumbered, is the grid split alone.
TEST(Split, FewEdgesAsTheFullPass) {
    for (const double w : {4.5, 3.6}) {
        const auto grid = make_grid(3, 3, w, 3.0);
        CDTOutput alone{grid.vertices, grid.triangles, 0};
        split_long_edges(alone, nullptr, 1.0, nullptr);

        const auto strip = make_grid(40, 1, 40 * 1.4 * (1.0 + 1e-9), 1e-3);
        CDTOutput both{grid.vertices, grid.triangles, 0};
        const std::size_t nm = grid.vertices.size(), nf = strip.vertices.size();
        for (Uv p : strip.vertices) both.vertices.push_back({p.u + 100.0, p.v});
        for (Tri t : strip.triangles) both.triangles.push_back({t[0] + nm, t[1] + nm, t[2] + nm});
        split_long_edges(both, nullptr, 1.0, nullptr);

        const std::size_t made = alone.vertices.size() - nm;
        ASSERT_GT(made, 8u) << w;
        ASSERT_GT(both.vertices.size(), nm + nf + made + 40) << w;
        const auto own = [&](std::size_t v) { return v < nm || (v >= nm + nf && v < nm + nf + made); };
        std::vector<Tri> part;
        for (const Tri& t : both.triangles) {
            if (!own(t[0]) || !own(t[1]) || !own(t[2])) continue;
            Tri m = t;
            for (auto& v : m) v = v < nm ? v : v - nf;
            part.push_back(m);
        }
        EXPECT_EQ(part, alone.triangles) << w;
        for (std::size_t k = 0; k < made; ++k) {
            EXPECT_TRUE(both.vertices[nm + nf + k] == alone.vertices[nm + k]) << w << " " << k;
        }
    }
}

TEST(Split, SeamsAndUnusableSizesStopIt) {
    const std::vector<Uv> v = {{0, 0}, {4, 0}, {0, 4}};
    CDTOutput seamed{v, {{0, 1, 2}}, 3};
    const SeamSet seams{{0}};
    split_long_edges(seamed, nullptr, 1.0, &seams);
    EXPECT_GT(seamed.vertices.size(), 3u);
    // Only 1-2 may be split; the edges at seam vertex 0 stay whole.
    EXPECT_TRUE(has_edge(seamed.triangles, 0, 1));
    EXPECT_TRUE(has_edge(seamed.triangles, 0, 2));

    // h = 0 or NaN everywhere: no finite ratio, so nothing is split (instead
    // of halving edges forever).
    for (double h : {0.0, std::nan("")}) {
        const SizeField field = constant_field(h);
        CDTOutput out{v, {{0, 1, 2}}, 3};
        split_long_edges(out, &field, std::nullopt, nullptr);
        EXPECT_EQ(out.vertices.size(), 3u) << h;
    }
    CDTOutput none{v, {{0, 1, 2}}, 3};
    split_long_edges(none, nullptr, std::nullopt, nullptr);
    collapse_short_edges(none, nullptr, std::nullopt);
    EXPECT_EQ(none.triangles, (std::vector<Tri>{{0, 1, 2}}));
}

// The split threshold is the ratio 1.4 exactly, at any scale of the face:
// an edge a hair longer than 1.4 t is split, one a hair shorter is not
// (the other two edges are about 0.76 t).
TEST(Split, ThresholdHoldsAtEveryScale) {
    for (double t : {1.0, 3.7, 1e-120, 1e120}) {
        for (const double f : {1.0 + 1e-12, 1.0 - 1e-12}) {
            const double len = 1.4 * t * f;
            CDTOutput out{{{0, 0}, {len, 0}, {len / 2, 0.3 * t}}, {{0, 1, 2}}, 3};
            split_long_edges(out, nullptr, t, nullptr);
            EXPECT_EQ(out.vertices.size() > 3, f > 1.0) << t << " " << f;
        }
    }
}

TEST(Collapse, LimitsOnCreatedEdgesAndWirePoints) {
    // Vertex 7 sits 0.1 below vertex 12; collapsing 12 into 7 creates edges
    // up to 0.43 long. No other edge is shorter than 0.7 t below.
    auto grid = make_grid(4, 4, 1.0, 1.0);
    grid.vertices[7] = {0.5, 0.4};
    struct Case {
        const char* name;
        double t;
        std::size_t nb;
        bool collapsed;
    } cases[] = {
        {"created edges within 1.5 t", 0.3, 0, true},
        {"created edge over 1.5 t", 0.25, 0, false},
        {"end points are wire points", 0.3, 25, false},
    };
    for (const auto& c : cases) {
        CDTOutput out{grid.vertices, grid.triangles, c.nb};
        collapse_short_edges(out, nullptr, c.t);
        EXPECT_EQ(!references(out.triangles, 12), c.collapsed) << c.name;
        EXPECT_EQ(out.triangles.size(), grid.triangles.size() - (c.collapsed ? 2 : 0)) << c.name;
        EXPECT_EQ(mesh_problem(out.vertices, out.triangles), "") << c.name;
        EXPECT_NEAR(total_area(out.vertices, out.triangles), 1.0, 1e-12) << c.name;
    }
}

namespace {

// Worst smallest angle, in degrees.
double worst_angle(const CDTOutput& m) {
    double worst = 90.0;
    for (const Tri& t : m.triangles) {
        worst = std::min(worst, smallest_angle(nullptr, m.vertices[t[0]], m.vertices[t[1]], m.vertices[t[2]]) *
                                    57.29577951308232);
    }
    return worst;
}

// A grid whose inner vertices are shifted by a fixed pseudo-random amount, so
// that collapses and valence flips have slivers to make.
CDTOutput jittered_grid(std::size_t n, double w, double h, double amount) {
    auto grid = make_grid(n, n, w, h);
    std::uint32_t state = 12345;
    const auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 16777216.0 - 0.5;
    };
    for (std::size_t j = 1; j < n; ++j) {
        for (std::size_t i = 1; i < n; ++i) {
            Uv& p = grid.vertices[j * (n + 1) + i];
            p.u += amount * next() * w / static_cast<double>(n);
            p.v += amount * next() * h / static_cast<double>(n);
        }
    }
    return {grid.vertices, grid.triangles, 0};
}

}  // namespace

// The edge map against a plain sort of every (smaller, larger, triangle)
// side: a grid (short lists), a fan whose hub has a long list, with the
// triangles listed out of order, and a triangle with a repeated corner and
// one beyond the vertices, which is left out.
TEST(EdgeMapTest, MatchesASortOfAllSides) {
    std::vector<std::vector<Tri>> lists = {jittered_grid(6, 1.0, 1.0, 0.3).triangles};
    std::vector<Tri> fan;
    for (std::size_t k = 1; k <= 40; ++k) fan.push_back({0, (k * 7) % 41 + 1, (k * 7 + 1) % 41 + 1});
    fan.push_back({3, 3, 5});
    fan.push_back({2, 4, 99});
    lists.push_back(fan);
    for (const auto& tris : lists) {
        const std::size_t nv = 50;
        std::vector<std::array<std::uint32_t, 3>> want;
        for (std::size_t i = 0; i < tris.size(); ++i) {
            const Tri& t = tris[i];
            if (t[0] >= nv || t[1] >= nv || t[2] >= nv) continue;
            for (int k = 0; k < 3; ++k) {
                const std::size_t a = t[k], b = t[(k + 1) % 3];
                want.push_back({static_cast<std::uint32_t>(std::min(a, b)), static_cast<std::uint32_t>(std::max(a, b)),
                                static_cast<std::uint32_t>(i)});
            }
        }
        std::sort(want.begin(), want.end());
        const EdgeMap map = build_edge_map(tris, nv);
        std::vector<std::array<std::uint32_t, 3>> got;
        map.for_each_edge([&](std::size_t a, std::size_t b, const EdgeMap::Entry* e, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(e[i].other, b);
                got.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), e[i].tri});
            }
        });
        EXPECT_EQ(got, want) << tris.size() << " triangles";
    }
}

// A jittered grid has flips to make; they keep the mesh valid and its area.
TEST(Flips, KeepAValidMeshOnAJitteredGrid) {
    const CDTOutput grid = jittered_grid(8, 3.0, 1.0, 0.6);
    CDTOutput out = grid;
    swap_edges(out, nullptr, nullptr);
    swap_for_valence(out, nullptr);
    EXPECT_NE(out.triangles, grid.triangles);
    EXPECT_EQ(mesh_problem(out.vertices, out.triangles), "");
    EXPECT_NEAR(total_area(out.vertices, out.triangles), 3.0, 1e-12);
}

// The combined flips carry the edge map the quality passes kept current
// into the valence passes; they must flip exactly as the two passes run
// apart, each from a map of its own.
TEST(Flips, SharedEdgeMapFlipsAsSeparatePasses) {
    for (const double amount : {0.3, 0.6, 0.9}) {
        for (const double w : {1.0, 4.0}) {
            const CDTOutput grid = jittered_grid(12, w, 1.0, amount);
            CDTOutput apart = grid, shared = grid;
            swap_edges(apart, nullptr, nullptr);
            swap_for_valence(apart, nullptr);
            swap_edges_and_valence(shared, nullptr, nullptr);
            EXPECT_NE(shared.triangles, grid.triangles) << amount << " " << w;
            EXPECT_EQ(shared.triangles, apart.triangles) << amount << " " << w;
        }
    }
}

// Passes after the first look only where the pass before flipped; an edge
// they pass over wrongly is still there to flip when the flips run again
// from scratch. Where the passes end on their own (not at their cap), a
// second run must find nothing left.
TEST(Flips, LaterPassesMissNoFlip) {
    for (const double amount : {0.3, 0.6, 0.9}) {
        for (const double w : {1.0, 4.0}) {
            const CDTOutput grid = jittered_grid(12, w, 1.0, amount);
            CDTOutput once = grid;
            swap_edges(once, nullptr, nullptr);
            CDTOutput twice = once;
            swap_edges(twice, nullptr, nullptr);
            EXPECT_NE(once.triangles, grid.triangles) << amount << " " << w;
            EXPECT_EQ(twice.triangles, once.triangles) << amount << " " << w;
            swap_for_valence(once, nullptr);
            twice = once;
            swap_for_valence(twice, nullptr);
            EXPECT_EQ(twice.triangles, once.triangles) << amount << " " << w;
        }
    }
}

// All vertices count as inserted (nb = 0), so only the rule against moving
// the triangulation's border keeps the grid's outline in place.
TEST(Collapse, NeverMovesTheBorder) {
    const CDTOutput grid = jittered_grid(8, 1.0, 1.0, 0.6);
    CDTOutput out = grid;
    collapse_short_edges(out, nullptr, 0.3);
    EXPECT_LT(out.triangles.size(), grid.triangles.size());
    EXPECT_EQ(out.vertices.size(), grid.vertices.size());
    EXPECT_EQ(mesh_problem(out.vertices, out.triangles), "");
    EXPECT_NEAR(total_area(out.vertices, out.triangles), 1.0, 1e-12);
    for (std::size_t b : border_vertices(grid.triangles)) {
        EXPECT_TRUE(references(out.triangles, b)) << "border vertex " << b << " lost its triangles";
    }
    EXPECT_LE(longest_edge(out.vertices, out.triangles), 1.5 * 0.3);
}

// A sweep after the first looks only around what the sweep before changed,
// with the short sides it measured then (and those of the triangles
// collapses rewrote): a second run over the result must find nothing left.
TEST(Collapse, LaterSweepsMissNoCollapse) {
    struct Case {
        double amount, w, target;
    };
    for (const Case c : {Case{0.6, 1.0, 0.2}, Case{0.9, 1.0, 0.25}, Case{0.9, 3.0, 0.3}, Case{0.5, 1.0, 0.3}}) {
        const CDTOutput grid = jittered_grid(16, c.w, 1.0, c.amount);
        CDTOutput once = grid;
        collapse_short_edges(once, nullptr, c.target);
        CDTOutput twice = once;
        collapse_short_edges(twice, nullptr, c.target);
        EXPECT_LT(once.triangles.size(), grid.triangles.size()) << c.amount << " " << c.w << " " << c.target;
        EXPECT_EQ(twice.triangles, once.triangles) << c.amount << " " << c.w << " " << c.target;
    }
}

// A hub with more triangles than the border test keeps ends for (it walks
// them again): a fan of 30 short spokes inside a ring of border points.
// Every short edge touches the ring, so nothing may collapse, whatever the
// hub's test (made first) leaves behind for the ring points'.
TEST(Collapse, BusyHubLeavesTheRing) {
    constexpr std::size_t N = 30;
    CDTOutput fan;
    fan.vertices.push_back({0.0, 0.0});
    for (std::size_t i = 0; i < N; ++i) {
        const double a = 6.283185307179586 * static_cast<double>(i) / N;
        fan.vertices.push_back({0.5 * std::cos(a), 0.5 * std::sin(a)});
    }
    for (std::size_t i = 0; i < N; ++i) fan.triangles.push_back({0, 1 + i, 1 + (i + 1) % N});
    CDTOutput out = fan;
    collapse_short_edges(out, nullptr, 1.0);
    EXPECT_EQ(out.triangles, fan.triangles);
}

// Collapses and flips serve lengths and valences; none may leave a triangle
// under 20 degrees that is worse than the worst one before.
TEST(AngleFloor, CollapseAndFlipsKeepTwentyDegrees) {
    struct Case {
        const char* name;
        CDTOutput mesh;
        bool collapse;
    } cases[] = {
        {"collapse, jittered square", jittered_grid(12, 1.0, 1.0, 0.6), true},
        {"collapse, stretched grid", jittered_grid(12, 3.0, 1.0, 0.6), true},
        {"valence, jittered square", jittered_grid(12, 1.0, 1.0, 0.6), false},
        {"valence, stretched grid", jittered_grid(12, 4.0, 1.0, 0.3), false},
        {"quality flips, stretched grid", jittered_grid(12, 4.0, 1.0, 0.6), false},
    };
    for (auto& c : cases) {
        const double before = worst_angle(c.mesh);
        const double area = total_area(c.mesh.vertices, c.mesh.triangles);
        const auto tris = c.mesh.triangles;
        if (c.collapse) {
            collapse_short_edges(c.mesh, nullptr, 0.25 * (c.mesh.vertices.back().u));
        } else if (std::string(c.name).starts_with("valence")) {
            swap_for_valence(c.mesh, nullptr);
        } else {
            swap_edges(c.mesh, nullptr, nullptr);
        }
        EXPECT_NE(c.mesh.triangles, tris) << c.name << ": the pass did nothing";
        EXPECT_GE(worst_angle(c.mesh), std::min(20.0, before) - 1e-9) << c.name;
        EXPECT_EQ(mesh_problem(c.mesh.vertices, c.mesh.triangles), "") << c.name;
        EXPECT_NEAR(total_area(c.mesh.vertices, c.mesh.triangles), area, 1e-12 * area) << c.name;
    }
}

namespace {

// Each triangle as its corner positions, rotated to start at the smallest
// corner and sorted: the mesh whatever its numbering and list order.
std::vector<std::array<double, 6>> geometric(const CDTOutput& m) {
    std::vector<std::array<double, 6>> out;
    for (const Tri& t : m.triangles) {
        std::size_t k = 0;
        for (std::size_t j = 1; j < 3; ++j) {
            const Uv a = m.vertices[t[j]], b = m.vertices[t[k]];
            if (a.u < b.u || (a.u == b.u && a.v < b.v)) k = j;
        }
        std::array<double, 6> g{};
        for (std::size_t j = 0; j < 3; ++j) {
            g[2 * j] = m.vertices[t[(k + j) % 3]].u;
            g[2 * j + 1] = m.vertices[t[(k + j) % 3]].v;
        }
        out.push_back(g);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Many thousands of splits (enough for the new vertices to be renumbered):
// the splits follow the edges' ratios and end points only, so the order in
// which the triangles are listed changes nothing but the numbering, and a
// clockwise triangle in the list (handled without neighbour links) still
// ends under the limit with a sound mesh.
TEST(Split, LargeMeshIndependentOfTriangleOrder) {
    const std::vector<Uv> v = {{0, 0}, {300, 0}, {300, 200}, {0, 200}, {111, 67}};
    const std::vector<Tri> tris = {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};
    CDTOutput a{v, tris, 4};
    CDTOutput b{v, {tris[2], tris[0], tris[3], tris[1]}, 4};
    split_long_edges(a, nullptr, 1.0, nullptr);
    split_long_edges(b, nullptr, 1.0, nullptr);
    EXPECT_GT(a.vertices.size(), 70000u);
    EXPECT_EQ(a.vertices.size(), b.vertices.size());
    EXPECT_EQ(geometric(a), geometric(b));
    EXPECT_EQ(mesh_problem(a.vertices, a.triangles), "");
    EXPECT_LE(longest_edge(a.vertices, a.triangles), 1.4);
    EXPECT_DOUBLE_EQ(total_area(a.vertices, a.triangles), 60000.0);

    CDTOutput c{v, {tris[0], tris[1], tris[2], {3, 4, 0}}, 4};
    split_long_edges(c, nullptr, 1.0, nullptr);
    EXPECT_LE(longest_edge(c.vertices, c.triangles), 1.4);
    EXPECT_GT(c.vertices.size(), 70000u);
}

// The table-driven Hilbert index against the curve's level-by-level
// definition, on the corners, the edges and a spread of the 2^16 grid.
TEST(Hilbert, TableMatchesTheLevelByLevelCurve) {
    const auto reference = [](std::uint32_t x, std::uint32_t y) {
        constexpr std::uint32_t SIDE = 65536;
        std::uint32_t d = 0;
        for (std::uint32_t s = SIDE / 2; s > 0; s /= 2) {
            const std::uint32_t rx = (x & s) ? 1 : 0, ry = (y & s) ? 1 : 0;
            d += s * s * ((3 * rx) ^ ry);
            if (ry == 0) {
                if (rx == 1) {
                    x = SIDE - 1 - x;
                    y = SIDE - 1 - y;
                }
                std::swap(x, y);
            }
        }
        return d;
    };
    std::vector<std::uint32_t> coords = {0, 1, 15, 16, 255, 256, 4095, 4096, 32767, 32768, 65534, 65535};
    for (std::uint32_t c = 7; c < 65536; c += 997) coords.push_back(c);
    for (std::uint32_t x : coords) {
        for (std::uint32_t y : coords) {
            ASSERT_EQ(detail::hilbert_index(x, y, 0.0, 0.0, 1.0), reference(x, y)) << x << ", " << y;
        }
    }
}
