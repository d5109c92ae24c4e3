/*
 * Tests for the BDSMesh half-edge structure: building it from triangle lists, pairing twins,
 * flagging boundary vertices, walking the rings around a vertex, exporting triangles back out, and
 * checking records with check_bds_mesh. The meshes come from from_triangles directly or from the
 * grid, fan and regular_ring fixtures. Some tests then edit the mesh with soft_delete_face or by
 * writing half-edge and vertex fields by hand. check_bds_mesh returns an empty string for a
 * consistent mesh and a non-empty message otherwise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "core/meshadapt/bds.hpp"
#include "core/meshadapt/ops.hpp"
#include "fixtures.hpp"

using namespace tessara;
using namespace tessara::meshadapt;
using namespace tessara::meshadapt::testing;

// The square is split along 0-2, so only that shared edge's two half-edges get twins; the other
// four are open.
TEST(BdsBuild, TwoTrianglesShareOneTwinPair) {
    const BDSMesh m = BDSMesh::from_triangles({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{0, 1, 2}, {0, 2, 3}});
    EXPECT_EQ(check_bds_mesh(m), "");
    std::size_t linked = 0;
    for (const BDSHalfEdge& he : m.half_edges) linked += he.twin != NONE;
    EXPECT_EQ(linked, 2u);
    // Half-edges follow triangle order: triangle 0 gives 0:0->1, 1:1->2, 2:2->0, and triangle 1
    // starts with 3:0->2, hence the pair 2 and 3.
    EXPECT_EQ(m.half_edges[2].twin, 3u);  // 2->0 against 0->2
    for (const BDSVertex& v : m.vertices) {
        EXPECT_TRUE(v.on_boundary);
        // Boundary vertices start from a boundary half-edge leaving them.
        EXPECT_EQ(m.half_edges[v.half_edge].twin, NONE);
        EXPECT_EQ(m.half_edges[v.half_edge].origin, v.id);
    }
}

TEST(BdsBuild, RejectsOutOfRangeIndexWithoutPartialResult) {
    const std::vector<Uv> pts{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 2}};
    // With five points the valid indices are 0 to 4, so 5, 7 and the NONE sentinel are each out of
    // range; a valid triangle comes first, so the whole list must still be rejected.
    for (const Tri& bad : {Tri{0, 1, 5}, Tri{7, 1, 2}, Tri{0, NONE, 2}}) {
        try {
            BDSMesh::from_triangles(pts, {{0, 1, 2}, bad});
            ADD_FAILURE() << "accepted " << bad[0] << " " << bad[1] << " " << bad[2];
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "triangle vertex index out of bounds");
        }
    }
}

TEST(BdsBuild, ExportDropsUnusedVerticesAndDeletedFaces) {
    // Points without triangles get no half-edge and count as unused, so the export is empty.
    const BDSMesh empty = BDSMesh::from_triangles({{0, 0}, {1, 0}}, {});
    for (const BDSVertex& v : empty.vertices) EXPECT_EQ(v.half_edge, NONE);
    EXPECT_TRUE(empty.to_triangles().vertices.empty());
    EXPECT_TRUE(empty.to_triangles().triangles.empty());

    // Vertex 1 is unused: later vertices shift down.
    BDSMesh m = BDSMesh::from_triangles({{0, 0}, {9, 9}, {1, 0}, {1, 1}, {0, 1}}, {{0, 2, 3}, {0, 3, 4}});
    UvMesh out = m.to_triangles();
    EXPECT_EQ(out.vertices, (std::vector<Uv>{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
    EXPECT_EQ(out.triangles, (std::vector<Tri>{{0, 1, 2}, {0, 2, 3}}));

    // Face 0 covered input vertex 2 at (1, 0) alone, so deleting it removes that vertex and the
    // rest renumber to 0, 1, 2.
    soft_delete_face(m, 0);
    out = m.to_triangles();
    EXPECT_EQ(out.vertices, (std::vector<Uv>{{0, 0}, {1, 1}, {0, 1}}));
    EXPECT_EQ(out.triangles, (std::vector<Tri>{{0, 1, 2}}));

    // A hole in a closed fan: the walk goes round both ways and skips it.
    BDSMesh hex = fan(regular_ring(6));
    // Deleting face 3 breaks the closed ring, so the walk from the centre must reach faces on both
    // sides of the gap; the result is sorted because the order depends on where the walk starts.
    soft_delete_face(hex, 3);
    auto faces = hex.vertex_faces(0);
    std::sort(faces.begin(), faces.end());
    EXPECT_EQ(faces, (std::vector<std::size_t>{0, 1, 2, 4, 5}));
    EXPECT_EQ(hex.to_triangles().triangles.size(), 5u);
}

TEST(BdsRing, InteriorAndBoundaryFans) {
    const BDSMesh closed = fan(regular_ring(6));
    EXPECT_EQ(check_bds_mesh(closed), "");
    auto nb = closed.vertex_neighbors(0);
    std::sort(nb.begin(), nb.end());
    EXPECT_EQ(nb, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(closed.vertex_half_edges(0).size(), 6u);
    EXPECT_EQ(closed.vertex_faces(0).size(), 6u);

    // Open fan of three faces around vertex 0: ring 1, 2, 3, 4.
    const BDSMesh open = fan({{1, 0}, {1, 1}, {0, 1}, {-1, 1}}, false);
    EXPECT_EQ(check_bds_mesh(open), "");
    EXPECT_EQ(open.vertex_neighbors(0), (std::vector<std::size_t>{1, 2, 3, 4}));
    EXPECT_EQ(open.vertex_half_edges(0).size(), 3u);

    // Starting the walk in the middle of the fan still reaches both sides.
    BDSMesh mid = open;
    mid.vertices[0].half_edge = find_half_edge(mid, 0, 2);
    auto ring = mid.vertex_neighbors(0);
    std::sort(ring.begin(), ring.end());
    EXPECT_EQ(ring, (std::vector<std::size_t>{1, 2, 3, 4}));
    EXPECT_EQ(mid.vertex_faces(0).size(), 3u);
}

// Three triangles on one edge: the third must stay unpaired rather than
// steal a twin and leave the first pairing one-way, which sends ring walks
// around a broken cycle.
TEST(BdsBuild, NonManifoldEdgeKeepsTwinsSymmetric) {
    // Triangle 0 holds 0->1 and both others hold 1->0, so only one of them may pair with it.
    const BDSMesh m = BDSMesh::from_triangles({{0, 0}, {1, 0}, {0.5, 1}, {0.5, -1}, {0.5, 2}},
                                              {{0, 1, 2}, {1, 0, 3}, {1, 0, 4}});
    for (const BDSHalfEdge& he : m.half_edges) {
        if (he.twin != NONE) {
            EXPECT_EQ(m.half_edges[he.twin].twin, he.id);
        }
    }
}

// Arbitrary index soup (repeats, degenerate and clashing triangles) must
// build and answer every ring query without running away.
TEST(BdsBuild, GarbageTrianglesStayWalkable) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        // Between 3 and 8 vertices on a 5 x 5 integer lattice, and up to 11 triangles with random
        // indices, so coincident points, repeated indices and clashing edges all occur.
        const std::size_t nv = 3 + rng() % 6;
        std::vector<Uv> pts;
        for (std::size_t i = 0; i < nv; ++i) pts.push_back({double(rng() % 5), double(rng() % 5)});
        std::vector<Tri> tris;
        for (std::size_t t = rng() % 12; t > 0; --t) tris.push_back({rng() % nv, rng() % nv, rng() % nv});
        const BDSMesh m = BDSMesh::from_triangles(pts, tris);
        for (const BDSHalfEdge& he : m.half_edges) {
            if (he.twin != NONE) {
                ASSERT_EQ(m.half_edges[he.twin].twin, he.id);
            }
        }
        for (std::size_t v = 0; v < nv; ++v) {
            // The bound catches a walk that cycles without ever returning to its start.
            EXPECT_LE(m.vertex_half_edges(v).size(), m.half_edges.size() + 1);
            m.vertex_neighbors(v);
            m.vertex_faces(v);
        }
        // No face is deleted, so every input triangle, degenerate ones included, must come back
        // out.
        EXPECT_EQ(m.to_triangles().triangles.size(), tris.size());
    }
}

TEST(BdsCheck, ReportsBrokenRecords) {
    const BDSMesh good = grid(2);
    ASSERT_EQ(check_bds_mesh(good), "");
    struct Case {
        const char* name;
        std::function<void(BDSMesh&)> damage;
    } cases[] = {
        {"one-way twin", [](BDSMesh& m) { m.half_edges[m.half_edges[1].twin].twin = NONE; }},
        {"clockwise face", [](BDSMesh& m) { std::swap(m.vertices[0].uv, m.vertices[4].uv); }},
        {"unflagged boundary", [](BDSMesh& m) { m.vertices[0].on_boundary = false; }},
        {"stale vertex half-edge", [](BDSMesh& m) { m.vertices[4].half_edge = m.faces[0].half_edge; }},
        {"broken cycle", [](BDSMesh& m) { m.half_edges[0].next = 0; }},
    };
    // Each case damages a fresh copy of the valid 2 x 2 grid in one way, and the check must report
    // it.
    for (const auto& c : cases) {
        BDSMesh m = good;
        c.damage(m);
        EXPECT_NE(check_bds_mesh(m), "") << c.name;
    }
}
