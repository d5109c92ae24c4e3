#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/utils/index_error.hpp"
#include "core/utils/merge.hpp"

using namespace tessara;
using namespace tessara::utils;

TEST(BboxDiagonal, EmptyAndNaN) {
    EXPECT_EQ(bbox_diagonal({}), 0.0);
    EXPECT_EQ(bbox_diagonal({{0, 0, 0}, {3, 4, 12}}), 13.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(bbox_diagonal({{0, 0, 0}, {nan, 0, 0}, {3, 4, 12}}), 13.0);
    EXPECT_EQ(default_merge_tolerance({{1, 1, 1}}), 1e-10);
}

// Two points and a tolerance: does the second weld to the first?
TEST(MergeWithRemap, ToleranceBoundaries) {
    struct Case {
        const char* name;
        Vec3 p, q;
        double tol;
        bool merged;
    } cases[] = {
        {"exactly tol apart", {0, 0, 0}, {0.5, 0, 0}, 0.5, false},
        {"0.99 tol apart", {0, 0, 0}, {0.495, 0, 0}, 0.5, true},
        {"diagonal inside", {0, 0, 0}, {0.2, 0.2, 0.2}, 0.5, true},
        {"zero tol merges nothing", {1, 1, 1}, {1, 1, 1}, 0.0, false},
        // Negative tol: cell size falls back to 1, the test still uses tol^2.
        {"negative tol", {0, 0, 0}, {0.3, 0, 0}, -0.5, true},
        // Across the cell boundaries of negative coordinates (the key rule
        // moves exact negative multiples one cell lower).
        {"negative multiple vs neighbour", {-2, -2, -2}, {-1.55, -2, -2}, 0.5, true},
        {"negative multiple vs lower", {-2, 0, 0}, {-2.45, 0, 0}, 0.5, true},
        {"straddling zero", {-0.1, 0, 0}, {0.1, 0, 0}, 0.5, true},
        {"NaN stays apart", {0, 0, 0}, {std::nan(""), 0, 0}, 0.5, false},
    };
    for (const Case& c : cases) {
        const MergeResult r = merge_vertices_with_remap({c.p, c.q}, c.tol);
        ASSERT_EQ(r.remap.size(), 2u) << c.name;
        EXPECT_EQ(r.remap[1] == 0, c.merged) << c.name;
        EXPECT_EQ(r.vertices.size(), c.merged ? 1u : 2u) << c.name;
    }
}

TEST(MergeWithRemap, EmptyAndAllIdentical) {
    const MergeResult empty = merge_vertices_with_remap({});
    EXPECT_TRUE(empty.vertices.empty());
    EXPECT_TRUE(empty.remap.empty());

    const MergeResult same = merge_vertices_with_remap(std::vector<Vec3>(5, Vec3{2, 3, 4}));
    EXPECT_EQ(same.vertices, (std::vector<Vec3>{Vec3{2, 3, 4}}));
    EXPECT_EQ(same.remap, std::vector<std::size_t>(5, 0));
}

TEST(MergeWithRemap, NotTransitive) {
    // 0.6 tol spacing: 1 welds to 0; 2 is 1.2 tol from 0, the only
    // representative near it, and stays; 3 welds to 2.
    const double tol = 1.0;
    const MergeResult r =
        merge_vertices_with_remap({{0, 0, 0}, {0.6, 0, 0}, {1.2, 0, 0}, {1.8, 0, 0}}, tol);
    EXPECT_EQ(r.remap, (std::vector<std::size_t>{0, 0, 1, 1}));
    EXPECT_EQ(r.vertices, (std::vector<Vec3>{{0, 0, 0}, {1.2, 0, 0}}));
}

TEST(MergeWithRemap, FirstFoundNotNearest) {
    // tol 1, cells of side 2 along x: [0, 2) is cell 0, [2, 4) cell 1.
    // Same cell: insertion order decides (0 before the nearer 1).
    MergeResult r = merge_vertices_with_remap({{0.1, 0, 0}, {1.5, 0, 0}, {0.95, 0, 0}}, 1.0);
    EXPECT_EQ(r.remap, (std::vector<std::size_t>{0, 1, 0}));
    // Cell order decides over insertion order: vertex 1 sits in the lower
    // cell (dx = 0 is visited before dx = +1) and wins over the nearer 0.
    r = merge_vertices_with_remap({{2.1, 0, 0}, {0.9, 0, 0}, {1.8, 0, 0}}, 1.0);
    EXPECT_EQ(r.remap, (std::vector<std::size_t>{0, 1, 1}));
}

// Representatives are pairwise at least tol apart and every vertex lies
// within tol of its representative, whose position is kept unchanged.
TEST(MergeWithRemap, RandomClustersKeepInvariants) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coord(-3.0, 3.0);
    std::uniform_real_distribution<double> jitter(-0.02, 0.02);
    std::vector<Vec3> v;
    for (int i = 0; i < 600; ++i) {
        v.push_back({coord(rng), coord(rng), coord(rng)});
        for (int k = 0; k < 2; ++k) v.push_back({v.back().x + jitter(rng), v.back().y + jitter(rng), v.back().z});
    }
    std::shuffle(v.begin(), v.end(), rng);
    for (double tol : {0.01, 0.05, 0.4}) {
        const MergeResult r = merge_vertices_with_remap(v, tol);
        ASSERT_EQ(r.remap.size(), v.size());
        auto d2 = [](const Vec3& a, const Vec3& b) {
            return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z);
        };
        for (std::size_t i = 0; i < v.size(); ++i) {
            ASSERT_LT(r.remap[i], r.vertices.size());
            EXPECT_LT(d2(v[i], r.vertices[r.remap[i]]), tol * tol);
        }
        for (std::size_t a = 0; a < r.vertices.size(); ++a) {
            for (std::size_t b = a + 1; b < r.vertices.size(); ++b) {
                ASSERT_GE(d2(r.vertices[a], r.vertices[b]), tol * tol) << a << " " << b;
            }
        }
    }
}

namespace {

// The grid merge as plainly stated: among the representatives within tol,
// the first in (dx, dy, dz) cell order, then in insertion order.
std::vector<std::size_t> first_found_reference(const std::vector<Vec3>& v, double tol) {
    auto cell = [&](double x) {
        const double s = x / (2 * tol);
        return static_cast<std::int64_t>(s) - (x >= 0 ? 0 : 1);
    };
    std::vector<std::size_t> reps, parent(v.size());
    for (std::size_t j = 0; j < v.size(); ++j) {
        std::size_t best = NONE, best_rank = NONE;
        for (std::size_t order = 0; order < reps.size(); ++order) {
            const Vec3& r = v[reps[order]];
            const double d = (r.x - v[j].x) * (r.x - v[j].x) + (r.y - v[j].y) * (r.y - v[j].y) +
                             (r.z - v[j].z) * (r.z - v[j].z);
            const std::int64_t dx = cell(r.x) - cell(v[j].x), dy = cell(r.y) - cell(v[j].y),
                               dz = cell(r.z) - cell(v[j].z);
            if (!(d < tol * tol) || std::abs(dx) > 1 || std::abs(dy) > 1 || std::abs(dz) > 1) continue;
            const std::size_t rank = static_cast<std::size_t>((dx + 1) * 9 + (dy + 1) * 3 + (dz + 1)) * v.size() + order;
            if (rank < best_rank) best_rank = rank, best = reps[order];
        }
        if (best == NONE) {
            reps.push_back(j);
            best = j;
        }
        parent[j] = best;
    }
    return parent;
}

}  // namespace

// Points on a lattice of quarter-tolerance steps around the origin (many on
// exact cell boundaries, negative multiples included), slightly jittered.
TEST(MergeWithRemap, MatchesFirstFoundRuleOnCellBoundaries) {
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> step(-12, 12);
    std::uniform_int_distribution<int> jit(-2, 2);
    for (double tol : {1.0, 0.3}) {
        std::vector<Vec3> v;
        for (int i = 0; i < 1500; ++i) {
            auto c = [&] { return (step(rng) * 0.25 + jit(rng) * 1e-9) * tol; };
            v.push_back({c(), c(), c()});
        }
        const std::vector<std::size_t> parent = first_found_reference(v, tol);
        const MergeResult r = merge_vertices_with_remap(v, tol);
        for (std::size_t i = 0; i < v.size(); ++i) {
            ASSERT_EQ(r.vertices[r.remap[i]], v[parent[i]]) << "vertex " << i << " tol " << tol;
        }
    }
}

TEST(MergeVertices, RemapsAndDropsDegenerates) {
    // Two triangles of a quad meshed apart: the seam copies weld, nothing
    // degenerates; a triangle collapsing onto the seam is dropped.
    const std::vector<Vec3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const SurfaceMesh m = merge_vertices(v, {{0, 1, 2}, {3, 4, 5}, {1, 3, 2}});
    EXPECT_EQ(m.vertices.size(), 4u);
    EXPECT_EQ(m.triangles, (std::vector<Tri>{{0, 1, 2}, {1, 3, 2}}));
    EXPECT_EQ(merge_vertices(v, {{0, 1, 2}}, std::nullopt).triangles,
              merge_vertices(v, {{0, 1, 2}}).triangles);

    try {
        merge_vertices(v, {{0, 1, 2}, {0, 6, 1}});
        FAIL() << "expected IndexError";
    } catch (const IndexError& e) {
        EXPECT_STREQ(e.what(), "triangle 1: index 6 out of range for 6 vertices");
    }
}

TEST(MergeBetweenFaces, FaceRules) {
    const double tol = 0.1;
    // Face 0: vertices 0, 1 (coincident); face 1: vertex 2 at the same spot.
    const std::vector<Vec3> p(3, Vec3{1, 1, 1});
    MergeResult r = merge_vertices_between_faces(p, {{0, 2}, {2, 3}}, tol);
    // 1 is passed over by 0 (same face) but welds to nothing else earlier;
    // 2 welds to the first representative of another face: 0.
    EXPECT_EQ(r.remap, (std::vector<std::size_t>{0, 1, 0}));

    // Two vertices of face 1 both weld to representative 0 of face 0, so
    // they end up welded to each other indirectly.
    r = merge_vertices_between_faces(p, {{0, 1}, {1, 3}}, tol);
    EXPECT_EQ(r.remap, (std::vector<std::size_t>{0, 0, 0}));

    // No ranges: everything carries the no-face mark, nothing welds.
    r = merge_vertices_between_faces(p, {}, tol);
    EXPECT_EQ(r.remap, (std::vector<std::size_t>{0, 1, 2}));

    // Unranged vertices (0, 1) do not weld to each other, but the face
    // vertex 2 welds to the first of them; empty, reversed and out-of-list
    // pairs are skipped, ends clipped.
    r = merge_vertices_between_faces(p, {{5, 9}, {2, 2}, {3, 1}, {2, 99}}, tol);
    EXPECT_EQ(r.remap, (std::vector<std::size_t>{0, 1, 0}));

    // Later pairs overwrite earlier ones on overlap: 1 ends in face 1.
    r = merge_vertices_between_faces({{0, 0, 0}, {0, 0, 0}}, {{0, 2}, {1, 2}}, tol);
    EXPECT_EQ(r.remap, (std::vector<std::size_t>{0, 0}));
}

namespace {

// The boundary-only merge as plainly stated: a linear scan of the survivors.
MergeResult boundary_only_reference(const std::vector<Vec3>& v, std::size_t nb) {
    MergeResult r;
    const std::size_t m = std::min(nb, v.size());
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (std::size_t i = 0; i < m; ++i) {
        const double c[3] = {v[i].x, v[i].y, v[i].z};
        for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
    }
    double ext = 0;
    for (int a = 0; a < 3; ++a) ext = std::max(ext, hi[a] - lo[a]);
    const double tol = ext * 1e-6;
    for (std::size_t j = 0; j < m; ++j) {
        std::size_t hit = NONE;
        for (std::size_t k = 0; k < r.vertices.size() && hit == NONE; ++k) {
            const Vec3& q = r.vertices[k];
            const double d = (q.x - v[j].x) * (q.x - v[j].x) + (q.y - v[j].y) * (q.y - v[j].y) +
                             (q.z - v[j].z) * (q.z - v[j].z);
            if (d < tol * tol) hit = k;
        }
        if (hit == NONE) {
            hit = r.vertices.size();
            r.vertices.push_back(v[j]);
        }
        r.remap.push_back(hit);
    }
    for (std::size_t i = m; i < v.size(); ++i) {
        r.remap.push_back(r.vertices.size());
        r.vertices.push_back(v[i]);
    }
    return r;
}

}  // namespace

TEST(MergeBoundaryOnly, MatchesLinearScan) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> coord(0.0, 1.0);
    std::uniform_real_distribution<double> jitter(-1.5e-6, 1.5e-6);
    for (int round = 0; round < 20; ++round) {
        std::vector<Vec3> v;
        for (int i = 0; i < 150; ++i) {
            // Tight clusters straddling the 1e-6 tolerance.
            const Vec3 c{coord(rng), coord(rng), coord(rng)};
            for (int k = 0; k < 4; ++k) v.push_back({c.x + jitter(rng), c.y + jitter(rng), c.z + jitter(rng)});
        }
        v.push_back({0, 0, 0});
        v.push_back({1, 1, 1});
        std::shuffle(v.begin(), v.end(), rng);
        const std::size_t nb = v.size() - 50;
        const MergeResult got = merge_boundary_only_3d(v, nb);
        const MergeResult want = boundary_only_reference(v, nb);
        ASSERT_EQ(got.remap, want.remap) << "round " << round;
        ASSERT_EQ(got.vertices, want.vertices);
    }
}

TEST(MergeBoundaryOnly, EdgeCases) {
    const std::vector<Vec3> same(4, Vec3{1, 2, 3});
    EXPECT_TRUE(merge_boundary_only_3d({}, 3).remap.empty());
    // Extent 0 -> tol 0 -> nothing merges.
    EXPECT_EQ(merge_boundary_only_3d(same, 4).remap, (std::vector<std::size_t>{0, 1, 2, 3}));
    // n_boundary 0 or 1: unchanged copy.
    const std::vector<Vec3> v = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}};
    EXPECT_EQ(merge_boundary_only_3d(v, 1).remap, (std::vector<std::size_t>{0, 1, 2, 3}));
    // Interior vertices (index >= n_boundary) never merge and follow the
    // boundary survivors; n_boundary beyond the list treats all as boundary.
    EXPECT_EQ(merge_boundary_only_3d(v, 3).remap, (std::vector<std::size_t>{0, 0, 1, 2}));
    EXPECT_EQ(merge_boundary_only_3d(v, 99).remap, (std::vector<std::size_t>{0, 0, 1, 1}));
}

TEST(RemapTris, DedupFlipDegenerate) {
    const std::vector<std::size_t> id = {0, 1, 2, 3};
    struct Case {
        const char* name;
        std::vector<Tri> in;
        std::vector<std::size_t> remap;
        bool dedup, flip;
        std::vector<Tri> out;
    } cases[] = {
        {"dedup keeps first winding", {{0, 1, 2}, {0, 2, 1}, {2, 0, 1}}, id, true, false, {{0, 1, 2}}},
        {"no dedup keeps copies", {{0, 1, 2}, {0, 2, 1}}, id, false, false, {{0, 1, 2}, {0, 2, 1}}},
        {"flip", {{0, 1, 2}, {1, 2, 3}}, id, false, true, {{0, 2, 1}, {1, 3, 2}}},
        {"degenerate after remap", {{0, 1, 2}, {0, 2, 3}}, {0, 1, 1, 3}, false, false, {{0, 1, 3}}},
        {"degenerate dropped with dedup", {{0, 1, 2}, {0, 1, 3}}, {0, 0, 2, 3}, true, false, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(remap_tris(c.in, c.remap, c.dedup, c.flip), c.out) << c.name;
}

TEST(RemapTris, IndexBeyondRemapFailsWhole) {
    try {
        remap_tris({{0, 1, 2}, {2, 1, 0}, {0, 1, 3}}, {0, 1, 2});
        FAIL() << "expected IndexError";
    } catch (const IndexError& e) {
        EXPECT_STREQ(e.what(), "triangle 2: index 3 out of range for 3 remap entries");
    }
}
