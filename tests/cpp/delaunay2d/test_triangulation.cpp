#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/delaunay2d/triangulation.hpp"
#include "core/predicates/predicates.hpp"

using tessara::Uv;
using namespace tessara::delaunay2d;

namespace {

using FaceList = std::vector<std::array<VertexHandle, 3>>;

// A triangulation plus what the caller asked of it, checked after every step:
// engine invariants, handle numbering, constraint presence, and that the
// created/destroyed lists replay to the actual inner faces.
class Checked {
public:
    Triangulation tri;
    std::vector<Uv> points;                                  // by handle
    std::vector<std::pair<VertexHandle, VertexHandle>> constraints;  // as asked
    std::map<FaceHandle, std::array<VertexHandle, 3>> live;  // replayed from the edit lists

    std::optional<VertexHandle> insert(Uv p, FaceHandle hint = NO_FACE) {
        const auto h = tri.insert(p, hint);
        if (h) {
            if (*h == points.size()) {
                points.push_back(p);
            } else {
                EXPECT_LT(*h, points.size());
                EXPECT_TRUE(points[*h] == p) << "coincident point returned another vertex";
            }
        }
        replay();
        verify();
        return h;
    }

    void add(VertexHandle a, VertexHandle b) {
        tri.add_constraint(a, b);
        constraints.emplace_back(a, b);
        replay();
        verify();
    }

    void replay() {
        for (FaceHandle f : tri.last_destroyed()) {
            EXPECT_EQ(live.erase(f), 1u) << "destroyed face " << f << " was not live";
        }
        for (FaceHandle f : tri.last_created()) live[f] = tri.face_vertices(f);
    }

    // Vertices lying on the closed segment a-b, in order along it.
    std::vector<VertexHandle> on_segment(VertexHandle a, VertexHandle b) const {
        const Uv pa = points[a], pb = points[b];
        std::vector<VertexHandle> out;
        for (VertexHandle v = 0; v < points.size(); ++v) {
            const Uv p = points[v];
            if (tessara::predicates::orient2d(&pa.u, &pb.u, &p.u) != 0) continue;
            const auto t = [&](Uv q) { return std::pair{q.u, q.v}; };
            const auto lo = std::min(t(pa), t(pb)), hi = std::max(t(pa), t(pb));
            if (lo <= t(p) && t(p) <= hi) out.push_back(v);
        }
        std::sort(out.begin(), out.end(), [&](VertexHandle x, VertexHandle y) {
            return std::pair{points[x].u, points[x].v} < std::pair{points[y].u, points[y].v};
        });
        return out;
    }

    void verify() {
        ASSERT_EQ(tri.check_invariants(), "");
        ASSERT_EQ(tri.num_vertices(), points.size());
        for (VertexHandle v = 0; v < points.size(); ++v) ASSERT_TRUE(tri.vertex(v) == points[v]);
        FaceList faces = tri.inner_faces();
        FaceList replayed;
        for (auto& [f, vs] : live) replayed.push_back(vs);
        ASSERT_EQ(faces, replayed) << "created/destroyed lists do not replay to the inner faces";
        for (auto [a, b] : constraints) {
            const auto chain = on_segment(a, b);
            for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
                ASSERT_TRUE(tri.is_constraint(chain[k], chain[k + 1]))
                    << "constraint " << a << "-" << b << " lost its piece " << chain[k] << "-"
                    << chain[k + 1];
            }
        }
    }

    // Everything a refused edit must leave alone.
    std::pair<FaceList, std::vector<int>> snapshot() const {
        std::vector<int> flags;
        for (VertexHandle a = 0; a < points.size(); ++a) {
            for (VertexHandle b = a + 1; b < points.size(); ++b) flags.push_back(tri.is_constraint(a, b));
        }
        return {tri.inner_faces(), flags};
    }
};

std::set<std::array<VertexHandle, 3>> canonical(const FaceList& faces) {
    std::set<std::array<VertexHandle, 3>> out;
    for (auto f : faces) {
        std::rotate(f.begin(), std::min_element(f.begin(), f.end()), f.end());
        out.insert(f);
    }
    return out;
}

std::vector<Uv> grid(int n, double scale = 1.0) {
    std::vector<Uv> pts;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) pts.push_back({i * scale, j * scale});
    }
    return pts;
}

struct PointCase {
    const char* name;
    std::vector<Uv> points;
};

std::vector<PointCase> point_cases() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<PointCase> cases;

    std::vector<Uv> random;
    for (int i = 0; i < 300; ++i) random.push_back({unit(rng), unit(rng)});
    cases.push_back({"random", random});

    // Cocircular quadruples everywhere; shuffled so the walk meets them out of order.
    auto cocircular = grid(12);
    std::shuffle(cocircular.begin(), cocircular.end(), rng);
    cases.push_back({"shuffled_grid", cocircular});
    cases.push_back({"row_major_grid", grid(12)});

    // A long collinear start, then points on both sides and back on the line.
    std::vector<Uv> collinear;
    for (int i = 0; i < 20; ++i) collinear.push_back({(i * 7 % 20) * 0.5, (i * 7 % 20) * 0.25});
    collinear.push_back({1.0, 3.0});
    collinear.push_back({2.0, -3.0});
    collinear.push_back({12.0, 6.0});   // on the line beyond its end
    collinear.push_back({-2.0, -1.0});  // on the line before its start
    collinear.push_back({3.0, 1.5});    // duplicate of a line vertex
    cases.push_back({"collinear_start", collinear});

    // Vertical line start (the order along it is by v only).
    cases.push_back({"vertical_line", {{0, 3}, {0, 1}, {0, 2}, {0, 0}, {1, 1}, {0, 5}, {-1, 4}}});

    // Points added on the hull's extension and exactly on hull edges.
    cases.push_back({"hull_edges", {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {2, 2}, {8, 0}, {0, -4}, {0, 2}, {6, -2}, {-1, 1}}});

    std::vector<Uv> dups = grid(5);
    for (int i = 0; i < 25; i += 3) dups.push_back(dups[i]);
    dups.push_back({-0.0, -0.0});  // same point as (0, 0)
    cases.push_back({"duplicates", dups});

    std::vector<Uv> circle;  // nearly cocircular points
    for (int i = 0; i < 64; ++i) circle.push_back({std::cos(i * 0.0981747704), std::sin(i * 0.0981747704)});
    circle.push_back({0, 0});
    cases.push_back({"circle", circle});

    cases.push_back({"huge", grid(8, std::ldexp(1.0, 160))});   // ~1.5e48
    cases.push_back({"tiny", grid(8, std::ldexp(1.0, -120))});  // ~7.5e-37

    std::vector<Uv> offset = grid(8, 1.0);
    for (auto& p : offset) p = {p.u * 1e-9 + 12345.678, p.v * 1e-9 - 9876.5};
    cases.push_back({"offset_cluster", offset});
    return cases;
}

}  // namespace

TEST(Insert, PointSetsKeepDelaunayAfterEveryInsertion) {
    for (const auto& c : point_cases()) {
        SCOPED_TRACE(c.name);
        Checked t;
        for (Uv p : c.points) {
            t.insert(p);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_FALSE(t.tri.inner_faces().empty());
    }
}

// Enough points in random order that location starts from sampled vertices;
// duplicates of earlier points must still be found.
TEST(Insert, RandomOrderAtScale) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Uv> pts;
    for (int i = 0; i < 20000; ++i) pts.push_back({unit(rng), unit(rng)});
    Triangulation t;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        ASSERT_EQ(t.insert(pts[i]), i);
        if (i % 5000 == 4999) {
            ASSERT_EQ(t.check_invariants(), "");
        }
    }
    for (std::size_t i = 0; i < pts.size(); i += 97) EXPECT_EQ(t.insert(pts[i]), i);
}

TEST(Insert, HandlesInOrderAndCoincidentPointsReuseThem) {
    Triangulation t;
    EXPECT_EQ(t.insert({0, 0}), 0u);
    EXPECT_EQ(t.insert({1, 0}), 1u);
    EXPECT_EQ(t.insert({0, 0}), 0u);   // while still on a line
    EXPECT_EQ(t.insert({-0.0, 0}), 0u);
    EXPECT_EQ(t.insert({0, 1}), 2u);
    EXPECT_EQ(t.insert({1, 0}), 1u);   // once planar
    EXPECT_TRUE(t.last_created().empty());
    EXPECT_TRUE(t.last_destroyed().empty());
    EXPECT_EQ(t.insert({1, 1}), 3u);
    EXPECT_EQ(t.num_vertices(), 4u);
    const auto faces = t.inner_faces();
    ASSERT_EQ(faces.size(), 2u);
    for (auto f : faces) {
        const Uv a = t.vertex(f[0]), b = t.vertex(f[1]), c = t.vertex(f[2]);
        EXPECT_GT(tessara::predicates::orient2d(&a.u, &b.u, &c.u), 0);
    }
}

TEST(Insert, RefusedCoordinatesLeaveTheTriangulationAlone) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Checked t;
    for (Uv p : {Uv{0, 0}, Uv{1, 0}, Uv{0, 1}}) t.insert(p);
    const auto before = t.snapshot();
    for (Uv p : {Uv{nan, 0}, Uv{0, nan}, Uv{inf, 0}, Uv{0, -inf}, Uv{1.1e50, 0}, Uv{0, -2e50},
                 Uv{1e-40, 0}, Uv{0.5, -1e-300}}) {
        EXPECT_FALSE(t.tri.insert(p).has_value()) << p.u << " " << p.v;
    }
    EXPECT_EQ(t.snapshot(), before);
    // The range limits themselves are accepted.
    EXPECT_EQ(t.tri.insert({tessara::predicates::MAX_COORDINATE, -tessara::predicates::MIN_COORDINATE}), 3u);
    Triangulation empty;
    EXPECT_FALSE(empty.insert({nan, nan}).has_value());
    EXPECT_EQ(empty.num_vertices(), 0u);
}

TEST(Insert, HintsDoNotChangeTheResult) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Uv> pts;
    for (int i = 0; i < 400; ++i) pts.push_back({unit(rng), unit(rng)});
    Triangulation plain, hinted;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        plain.insert(pts[i]);
        // Faces far away, stale slots and out-of-range slots alike.
        const FaceHandle hint = i % 3 == 0 ? NO_FACE : static_cast<FaceHandle>(rng() % (hinted.face_slots() + 5));
        hinted.insert(pts[i], hint);
    }
    EXPECT_EQ(hinted.check_invariants(), "");
    EXPECT_EQ(canonical(plain.inner_faces()), canonical(hinted.inner_faces()));
}

// The lists must name exactly the slots whose face changed, so a refinement
// queue keyed by slot neither misses a new face nor keeps a dead one. They
// are of the last edit only (an earlier one whose lists nobody read leaves
// nothing behind), and reading them again, or after a preview, gives the same.
TEST(Insert, EditListsNameExactlyTheChangedSlots) {
    Triangulation t;
    for (Uv p : grid(5)) t.insert(p);
    Triangulation::Preview pv;
    const std::pair<Uv, Uv> cases[] = {
        // an unread edit first, then the point: inside, on an edge, outside, on the hull
        {{0.5, 0.25}, {1.25, 1.5}}, {{3.5, 3.75}, {2, 2.5}}, {{-1, 3}, {-3, 2}}, {{2.5, 4.5}, {4, 2}}};
    for (const auto& [unread, p] : cases) {
        t.insert(unread);
        std::vector<std::optional<std::array<VertexHandle, 3>>> before(t.face_slots());
        for (FaceHandle f = 0; f < t.face_slots(); ++f) {
            if (t.is_inner_face(f)) before[f] = t.face_vertices(f);
        }
        t.insert(p);
        t.preview({0.75, 0.5}, NO_FACE, pv);
        const std::vector<FaceHandle> first_read = t.last_created();
        EXPECT_EQ(first_read, t.last_created());
        const std::set<FaceHandle> created(t.last_created().begin(), t.last_created().end());
        const std::set<FaceHandle> destroyed(t.last_destroyed().begin(), t.last_destroyed().end());
        EXPECT_EQ(created.size(), t.last_created().size());
        EXPECT_EQ(destroyed.size(), t.last_destroyed().size());
        for (FaceHandle f = 0; f < t.face_slots(); ++f) {
            std::optional<std::array<VertexHandle, 3>> now;
            if (t.is_inner_face(f)) now = t.face_vertices(f);
            const std::optional<std::array<VertexHandle, 3>> old = f < before.size() ? before[f] : std::nullopt;
            EXPECT_EQ(created.count(f) == 1, now.has_value() && now != old) << "slot " << f;
            EXPECT_EQ(destroyed.count(f) == 1, old.has_value() && now != old) << "slot " << f;
        }
    }
}

TEST(Constraints, PolygonsAndSplitsStayPresent) {
    Checked t;
    // A comb-shaped polygon: long constraints crossing many Delaunay edges.
    std::vector<Uv> poly = {{0, 0}, {10, 0}, {10, 10}, {8, 10}, {8, 1}, {6, 1}, {6, 10},
                            {4, 10}, {4, 1}, {2, 1}, {2, 10}, {0, 10}};
    for (Uv p : poly) t.insert(p);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> in(0.1, 9.9);
    for (int i = 0; i < 150; ++i) t.insert({in(rng), in(rng)});
    for (VertexHandle i = 0; i < poly.size(); ++i) {
        t.add(i, static_cast<VertexHandle>((i + 1) % poly.size()));
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Points exactly on constraints split them; the halves stay constraints.
    for (Uv p : {Uv{5, 0}, Uv{8, 5.5}, Uv{0, 2.5}, Uv{3, 1}, Uv{7, 1}}) {
        const auto h = t.insert(p);
        ASSERT_TRUE(h.has_value());
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_FALSE(t.tri.is_constraint(0, 1));  // now split at (5, 0)
}

TEST(Constraints, RunThroughCollinearVerticesAndOverlap) {
    Checked t;
    for (int i = 0; i <= 6; ++i) t.insert({static_cast<double>(i), static_cast<double>(i)});
    for (Uv p : {Uv{0, 6}, Uv{6, 0}, Uv{2, 5}, Uv{5, 1}}) t.insert(p);
    t.add(0, 6);  // through five vertices
    t.add(2, 4);  // overlaps
    t.add(7, 8);  // the other diagonal crosses 0-6 exactly at vertex 3, and runs through 10
    for (VertexHandle v = 0; v < 6; ++v) EXPECT_TRUE(t.tri.is_constraint(v, v + 1));
    EXPECT_TRUE(t.tri.is_constraint(7, 3));
    EXPECT_TRUE(t.tri.is_constraint(3, 10));
    EXPECT_TRUE(t.tri.is_constraint(10, 8));
    t.add(5, 5);  // a no-op
}

TEST(Constraints, OnALineBeforeTheFirstFace) {
    Checked t;
    for (double x : {0.0, 4.0, 2.0, 1.0}) t.insert({x, 0});
    t.add(0, 1);       // through 2 and 3
    t.insert({3, 0});  // splits it further while still collinear
    EXPECT_TRUE(t.tri.is_constraint(2, 4));
    EXPECT_FALSE(t.tri.is_constraint(0, 2));  // 3 lies between them
    EXPECT_TRUE(t.tri.can_add_constraint(0, 4));
    t.insert({2.5, 3});  // the first face: the line's constraints carry over
    t.insert({2.5, -3});
    EXPECT_TRUE(t.tri.is_constraint(3, 2));
    EXPECT_FALSE(t.tri.can_add_constraint(5, 6));  // crosses the constraint between 2 and 4
}

TEST(Constraints, CrossingIsRefusedAndChangesNothing) {
    Checked t;
    for (Uv p : grid(5)) t.insert(p);  // handle = 5 * i + j
    t.add(0, 24);                       // the diagonal through 6, 12, 18
    t.add(2, 10);                       // meets the diagonal at vertex 6 only
    const auto before = t.snapshot();
    struct Bad {
        VertexHandle a, b;
    } bad[] = {{1, 5}, {5, 1}, {3, 15}, {7, 11}, {2, 16}, {5, 11}};
    for (auto [a, b] : bad) {
        SCOPED_TRACE(std::to_string(a) + "-" + std::to_string(b));
        EXPECT_FALSE(t.tri.can_add_constraint(a, b));
        EXPECT_THROW(t.tri.add_constraint(a, b), ConstraintError);
        EXPECT_EQ(t.snapshot(), before);
        EXPECT_EQ(t.tri.check_invariants(), "");
    }
    // Invalid handles: refused by both, never an out-of-range read.
    EXPECT_FALSE(t.tri.can_add_constraint(0, 25));
    EXPECT_THROW(t.tri.add_constraint(25, 0), ConstraintError);
    EXPECT_FALSE(t.tri.is_constraint(0, 99));
    EXPECT_EQ(t.snapshot(), before);
    EXPECT_TRUE(t.tri.can_add_constraint(4, 12));  // ends on the diagonal at a vertex
    t.add(4, 12);
    EXPECT_TRUE(t.tri.can_add_constraint(20, 4));  // crosses the diagonal at vertex 12
    t.add(20, 4);
}

TEST(Access, VertexPositionsAndFaceSlots) {
    Triangulation t;
    for (Uv p : grid(3)) t.insert(p);
    EXPECT_THROW(t.vertex(9), std::out_of_range);
    EXPECT_THROW(t.set_vertex(9, {0, 0}), std::out_of_range);
    EXPECT_THROW(t.set_vertex(4, {std::nan(""), 0}), std::invalid_argument);
    EXPECT_THROW(t.set_vertex(4, {0, 1e51}), std::invalid_argument);
    t.set_vertex(3, {1.1, 1e-70});  // below the predicates' range: flushed to 0
    EXPECT_TRUE(t.vertex(3) == (Uv{1.1, 0.0}));
    std::size_t inner = 0;
    for (FaceHandle f = 0; f < t.face_slots(); ++f) {
        if (!t.is_inner_face(f)) {
            EXPECT_THROW(t.face_vertices(f), std::out_of_range);
            continue;
        }
        EXPECT_EQ(t.face_vertices(f), t.inner_faces()[inner++]);
    }
    EXPECT_EQ(inner, 8u);
    EXPECT_FALSE(t.is_inner_face(NO_FACE));
    EXPECT_THROW(t.face_vertices(static_cast<FaceHandle>(t.face_slots())), std::out_of_range);
}

// Thousands of small cases, half on a coarse integer lattice where collinear,
// cocircular, duplicate and on-constraint points are the rule. Every insertion
// and every constraint attempt is checked; a refused constraint must leave
// the triangulation unchanged.
TEST(Fuzz, SmallDegenerateCases) {
    std::mt19937_64 rng(2024);
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int span = 2 + static_cast<int>(rng() % 6);
        const double scale = (round % 5 == 0) ? std::ldexp(1.0, static_cast<int>(rng() % 200) - 100) : 1.0;
        // Odd rounds use general-position reals, where random constraints cross a lot.
        const bool lattice = round % 2 == 0;
        const auto coord = [&] {
            const double x = lattice ? static_cast<double>(rng() % (span + 1))
                                     : std::ldexp(static_cast<double>(rng() >> 11), -53) * span;
            return x * scale;
        };
        Checked t;
        const int steps = 4 + static_cast<int>(rng() % 24);
        for (int s = 0; s < steps; ++s) {
            if (t.points.size() >= 2 && rng() % 3 == 0) {
                const auto a = static_cast<VertexHandle>(rng() % t.points.size());
                const auto b = static_cast<VertexHandle>(rng() % t.points.size());
                if (t.tri.can_add_constraint(a, b)) {
                    t.add(a, b);
                } else {
                    const auto before = t.snapshot();
                    EXPECT_THROW(t.tri.add_constraint(a, b), ConstraintError);
                    ASSERT_EQ(t.snapshot(), before);
                }
            } else {
                const FaceHandle hint = rng() % 2 ? NO_FACE : static_cast<FaceHandle>(rng() % 64);
                t.insert({coord(), coord()}, hint);
            }
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// set_vertex trusts its caller, so later edits on a folded mesh may give a
// poor triangulation -- but they must stay in bounds, end, and fail only
// with the documented exceptions.
TEST(Fuzz, EditsAfterFoldingMovesStayBounded) {
    std::mt19937_64 rng(9);
    for (int round = 0; round < 400; ++round) {
        Triangulation t;
        const auto c = [&] { return static_cast<double>(rng() % 9); };
        // A quarter of the rounds move vertices while all still lie on a line.
        const bool on_line = round % 4 == 0;
        for (int i = 0; i < (on_line ? 4 : 12); ++i) {
            const double x = c();
            t.insert({x, on_line ? x : c()});
        }
        for (int k = 0; k < 3; ++k) t.set_vertex(static_cast<VertexHandle>(rng() % t.num_vertices()), {c(), c()});
        for (int s = 0; s < 20; ++s) {
            const auto n = t.num_vertices();
            try {
                if (rng() % 3 == 0) {
                    t.add_constraint(static_cast<VertexHandle>(rng() % n), static_cast<VertexHandle>(rng() % n));
                } else {
                    t.insert({c(), c()}, rng() % 2 ? NO_FACE : static_cast<FaceHandle>(rng() % 40));
                }
            } catch (const ConstraintError&) {
            } catch (const std::logic_error&) {
            }
            for (FaceHandle f : t.last_created()) ASSERT_LT(t.face_vertices(f)[0], t.num_vertices());
            (void)t.check_invariants();
        }
    }
}

TEST(Locate, FindsTheFaceHoldingAPoint) {
    Triangulation t;
    EXPECT_EQ(t.locate_face({0.5, 0.5}), NO_FACE);  // no faces yet
    for (Uv p : {Uv{0, 0}, Uv{4, 0}, Uv{4, 4}, Uv{0, 4}, Uv{1, 3}}) ASSERT_TRUE(t.insert(p));
    for (Uv q : {Uv{0.5, 0.2}, Uv{3.9, 3.5}, Uv{2, 2}, Uv{4, 2}}) {
        const FaceHandle f = t.locate_face(q);
        ASSERT_NE(f, NO_FACE);
        ASSERT_TRUE(t.is_inner_face(f));
        const auto v = t.face_vertices(f);
        // q on the closed triangle: no edge has it strictly on its right.
        for (int k = 0; k < 3; ++k) {
            const Uv a = t.vertex(v[k]), b = t.vertex(v[(k + 1) % 3]);
            EXPECT_GE((b.u - a.u) * (q.v - a.v) - (b.v - a.v) * (q.u - a.u), 0.0);
        }
    }
    EXPECT_EQ(t.locate_face({5, 2}), NO_FACE);
    EXPECT_EQ(t.locate_face({std::nan(""), 1}), NO_FACE);
}

TEST(Insert, LatticeTiesAreDecidedExactly) {
    // Dyadic points on a fine lattice: regular patches full of exactly
    // cocircular quadruples, and points one lattice step off a circle. Every
    // edge must pass the exact predicate, whatever shortcut decided the flips.
    std::mt19937 rng(7);
    for (int k : {0, 6, 12}) {
        const double step = std::ldexp(1.0, -k);
        Triangulation t;
        std::uniform_int_distribution<int> coord(0, 40);
        for (int i = 0; i < 250; ++i) {
            t.insert({coord(rng) * step * 3.0, coord(rng) * step * 5.0});
        }
        EXPECT_EQ(t.check_invariants(), "") << "k = " << k;
        for (const auto& f : t.inner_faces()) {
            const Uv a = t.vertex(f[0]), b = t.vertex(f[1]), c = t.vertex(f[2]);
            for (VertexHandle v = 0; v < t.num_vertices(); ++v) {
                if (v == f[0] || v == f[1] || v == f[2]) continue;
                const Uv d = t.vertex(v);
                ASSERT_LE(tessara::predicates::incircle(&a.u, &b.u, &c.u, &d.u), 0.0)
                    << "k = " << k << ": vertex " << v << " inside a circumcircle";
            }
        }
    }
}

// Insertion into the previewed conflict region must give what the flips
// give, keep the edit lists exact and never lose a constraint: points inside
// faces, on edges, on lattice ties next to constraints, and previews gone
// stale (another point, an edit since) that must fall back to a plain insert.
TEST(Insert, PreviewedRegionGivesTheFlipsResult) {
    std::vector<Uv> poly = {{0, 0}, {8, 0}, {8, 8}, {6, 8}, {6, 2}, {4, 2}, {4, 8}, {0, 8}};
    Checked fan, flips;
    for (Uv p : poly) {
        fan.insert(p);
        flips.insert(p);
    }
    for (VertexHandle i = 0; i < poly.size(); ++i) {
        fan.add(i, static_cast<VertexHandle>((i + 1) % poly.size()));
        flips.add(i, static_cast<VertexHandle>((i + 1) % poly.size()));
    }
    std::mt19937_64 rng(17);
    std::uniform_int_distribution<int> lattice(1, 63);
    Triangulation::Preview pv;
    for (int i = 0; i < 300; ++i) {
        const Uv p{lattice(rng) / 8.0, lattice(rng) / 8.0};
        const Uv other{lattice(rng) / 8.0, lattice(rng) / 8.0};
        const bool stale = i % 7 == 0;
        if (!fan.tri.preview(stale ? other : p, NO_FACE, pv) || pv.on_vertex || pv.on_constraint) continue;
        if (i % 11 == 0) fan.tri.set_vertex(0, poly[0]);  // an edit that moves nothing
        const auto h = fan.tri.insert_previewed(p);
        ASSERT_TRUE(h.has_value());
        if (*h == fan.points.size()) fan.points.push_back(p);
        fan.replay();
        fan.verify();
        if (::testing::Test::HasFatalFailure()) return;
        flips.insert(p);
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(fan.points.size(), 150u);
    // Lattice ties may be split either way; both must be constrained
    // Delaunay (verify) and cover the same vertices.
    EXPECT_EQ(fan.points.size(), flips.points.size());
}

// The centre of a constrained polygon inscribed in a circle conflicts with
// every face: the preview must list each vertex and each wire edge once,
// however large the region grows, and inserting into it must give the fan.
TEST(Insert, PreviewOfAWholePolygonListsItOnce) {
    for (int n : {5, 70, 300}) {
        SCOPED_TRACE(n);
        Checked c;
        for (int i = 0; i < n; ++i) {
            const double t = 2.0 * 3.141592653589793 * i / n;
            c.insert({std::cos(t), std::sin(t)});
        }
        for (int i = 0; i < n; ++i) c.add(static_cast<VertexHandle>(i), static_cast<VertexHandle>((i + 1) % n));
        Triangulation::Preview pv;
        ASSERT_TRUE(c.tri.preview({0.0, 0.0}, NO_FACE, pv));
        ASSERT_FALSE(pv.on_vertex || pv.on_constraint);
        const std::set<VertexHandle> vertices(pv.vertices.begin(), pv.vertices.end());
        EXPECT_EQ(pv.vertices.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(vertices.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(pv.constraints.size(), static_cast<std::size_t>(n));
        const auto h = c.tri.insert_previewed({0.0, 0.0});
        ASSERT_EQ(h, static_cast<VertexHandle>(n));
        c.points.push_back({0.0, 0.0});
        c.replay();
        c.verify();
        FaceList fan;
        for (int i = 0; i < n; ++i) {
            fan.push_back({*h, static_cast<VertexHandle>(i), static_cast<VertexHandle>((i + 1) % n)});
        }
        EXPECT_EQ(canonical(c.tri.inner_faces()), canonical(fan));
    }
}

// The hull border lists every point on it once, counter-clockwise: every
// point lies left of or on each border edge, and the points left out lie
// strictly left of all of them.
TEST(Hull, BorderListsEveryPointOnItOnce) {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> lattice(0, 6);
    std::uniform_real_distribution<double> real(-1.0, 1.0);
    std::vector<std::pair<std::string, std::vector<Uv>>> cases = {
        {"triangle", {{0, 0}, {1, 0}, {0, 1}}},
        {"grid", grid(5)},
        {"collinear", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"lattice", {}},
        {"random", {}},
    };
    for (int i = 0; i < 60; ++i) cases[3].second.push_back({double(lattice(rng)), double(lattice(rng))});
    for (int i = 0; i < 200; ++i) cases[4].second.push_back({real(rng), real(rng)});
    for (const auto& [name, pts] : cases) {
        SCOPED_TRACE(name);
        Triangulation t;
        for (Uv p : pts) t.insert(p);
        const std::vector<VertexHandle> ring = t.hull_vertices();
        if (name == "collinear") {
            EXPECT_TRUE(ring.empty());
            continue;
        }
        ASSERT_GE(ring.size(), 3u);
        const std::set<VertexHandle> listed(ring.begin(), ring.end());
        EXPECT_EQ(listed.size(), ring.size());
        for (VertexHandle v = 0; v < t.num_vertices(); ++v) {
            const Uv p = t.vertex(v);
            bool strictly_inside = true;
            for (std::size_t k = 0; k < ring.size(); ++k) {
                const Uv a = t.vertex(ring[k]), b = t.vertex(ring[(k + 1) % ring.size()]);
                const double pa[2] = {a.u, a.v}, pb[2] = {b.u, b.v}, pp[2] = {p.u, p.v};
                const double o = tessara::predicates::orient2d(pa, pb, pp);
                ASSERT_GE(o, 0.0) << "vertex " << v << " right of border edge " << k;
                strictly_inside = strictly_inside && o > 0;
            }
            EXPECT_EQ(!strictly_inside, listed.count(v) == 1) << "vertex " << v;
        }
    }
}

TEST(Renumber, PermutesHandlesAndRefusesWhatIsNoPermutation) {
    Triangulation t;
    const std::vector<Uv> pts = {{0, 0}, {2, 0}, {2, 1}, {0, 1}, {1, 0.5}};
    for (const Uv& p : pts) t.insert(p);
    t.add_constraint(0, 4);
    const auto before = t.inner_faces();
    EXPECT_FALSE(t.renumber({0, 1, 2, 3}));     // too short
    EXPECT_FALSE(t.renumber({0, 1, 2, 3, 3}));  // not a permutation
    EXPECT_FALSE(t.renumber({0, 1, 2, 3, 5}));  // out of range
    EXPECT_EQ(t.inner_faces(), before);

    const std::vector<VertexHandle> to = {4, 2, 0, 1, 3};
    ASSERT_TRUE(t.renumber(to));
    EXPECT_EQ(t.check_invariants(), "");
    for (std::size_t v = 0; v < pts.size(); ++v) EXPECT_TRUE(t.vertex(to[v]) == pts[v]);
    EXPECT_TRUE(t.is_constraint(to[0], to[4]));
    EXPECT_FALSE(t.is_constraint(to[0], to[1]));
    std::set<std::array<VertexHandle, 3>> expected, got;
    const auto canonical = [](std::array<VertexHandle, 3> f) {
        std::rotate(f.begin(), std::min_element(f.begin(), f.end()), f.end());
        return f;
    };
    for (auto f : before) expected.insert(canonical({to[f[0]], to[f[1]], to[f[2]]}));
    for (auto f : t.inner_faces()) got.insert(canonical(f));
    EXPECT_EQ(got, expected);
    // Insertion goes on with the new numbering.
    EXPECT_EQ(t.insert({1.5, 0.25}), 5u);
    EXPECT_EQ(t.check_invariants(), "");

    Triangulation line;
    line.insert({0, 0});
    line.insert({1, 0});
    EXPECT_FALSE(line.renumber({1, 0}));  // no faces yet
}

TEST(Constraints, VertexFlagsMatchTheEdgeQueries) {
    // A square with a slanted hole and a constraint through the middle; the
    // per-vertex flags must name exactly the ends of constraint edges.
    Triangulation t;
    const std::vector<Uv> pts = {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {1, 1}, {2, 1.5}, {1.5, 2.5},
                                 {3, 3}, {3.5, 1}, {0.5, 3.5}, {2, 0.5}};
    for (const Uv& p : pts) t.insert(p);
    EXPECT_EQ(t.constraint_vertices(), std::vector<char>(pts.size(), 0));
    for (auto [a, b] : std::vector<std::pair<VertexHandle, VertexHandle>>{{0, 1}, {1, 2}, {4, 5}, {5, 6}, {6, 4}, {8, 7}}) {
        t.add_constraint(a, b);
    }
    const auto flags = t.constraint_vertices();
    ASSERT_EQ(flags.size(), pts.size());
    for (VertexHandle v = 0; v < pts.size(); ++v) {
        bool ends = false;
        for (VertexHandle w = 0; w < pts.size(); ++w) ends = ends || t.is_constraint(v, w);
        EXPECT_EQ(flags[v] != 0, ends) << "vertex " << v;
    }
    EXPECT_FALSE(flags[3]);
    EXPECT_TRUE(flags[7]);

    Triangulation line;
    line.insert({0, 0});
    line.insert({1, 0});
    line.add_constraint(0, 1);
    EXPECT_EQ(line.constraint_vertices(), std::vector<char>(2, 0));
}
