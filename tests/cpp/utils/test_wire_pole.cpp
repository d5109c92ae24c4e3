/*
 * Table-driven checks of collect_wire_uv, which joins per-edge UV polylines into one wire, and of
 * add_multi_ring_pole_fan, which appends ring and pole vertices to a UV row and triangulates them.
 * The wire cases fix endpoint sharing within 1e-12, dropping a closing point, reversal flags and
 * mismatched edge and flag counts.
 */
#include <gtest/gtest.h>

#include "core/utils/pole_fan.hpp"
#include "core/utils/wire.hpp"

using namespace tessara;
using namespace tessara::utils;

TEST(CollectWireUv, Table) {
    const std::vector<Uv> a = {{0, 0}, {1, 0}};
    const std::vector<Uv> b = {{1, 0}, {1, 1}};
    const std::vector<Uv> c = {{1, 1}, {0, 0}};
    struct Case {
        const char* name;
        std::vector<std::vector<Uv>> edges;
        // One flag per edge; as the surplus cases show, only as many edges as there are flags are
        // used, and extra flags are ignored.
        std::vector<bool> rev;
        std::vector<Uv> out;
    } cases[] = {
        {"empty", {}, {}, {}},
        {"shared endpoint once", {a, b}, {false, false}, {{0, 0}, {1, 0}, {1, 1}}},
        {"closed wire drops closing point", {a, b, c}, {false, false, false}, {{0, 0}, {1, 0}, {1, 1}}},
        {"reversed walked backwards", {a, {{1, 1}, {1, 0}}}, {false, true}, {{0, 0}, {1, 0}, {1, 1}}},
        {"within 1e-12 is shared", {a, {{1 + 5e-13, -5e-13}, {1, 1}}}, {false, false}, {{0, 0}, {1, 0}, {1, 1}}},
        {"1e-12 apart is not", {a, {{1, 1e-12}, {1, 1}}}, {false, false}, {{0, 0}, {1, 0}, {1, 1e-12}, {1, 1}}},
        {"surplus edges ignored", {a, b}, {false}, {{0, 0}, {1, 0}}},
        {"surplus flags ignored", {a}, {true, true}, {{1, 0}, {0, 0}}},
        {"single point kept", {{{3, 3}}}, {false}, {{3, 3}}},
    };
    for (const Case& cs : cases) EXPECT_EQ(collect_wire_uv(cs.edges, cs.rev), cs.out) << cs.name;
}

TEST(PoleFan, RingsAndWindings) {
    // One-entry row: only the pole vertex.
    std::vector<Uv> verts = {{0, 1}};
    std::vector<Tri> tris;
    // With a one-entry row only the pole is added, at v = 0 and u = 1, the middle of 0 to 2, and
    // no triangle is made.
    add_multi_ring_pole_fan(verts, tris, {{0.0, 0}}, 0.0, 2.0, 0.0, 1.0, true);
    EXPECT_EQ(verts, (std::vector<Uv>{{0, 1}, {1, 0}}));
    EXPECT_TRUE(tris.empty());

    // Two-entry row (vertices 0, 1 at v = 1), pole at v = 0.
    const std::vector<Uv> row = {{0, 1}, {2, 1}};
    const std::vector<Tri> existing = {{7, 8, 9}};
    for (bool top : {true, false}) {
        verts = row;
        tris = existing;
        add_multi_ring_pole_fan(verts, tris, {{0.0, 0}, {2.0, 1}}, 0.0, 4.0, 0.0, 1.0, top);
        // Two rings are inserted at v = 0.33 and 0.67 between the row and the pole; the pole comes
        // last, index 6, at u = 2, the middle of 0 to 4.
        EXPECT_EQ(verts, (std::vector<Uv>{{0, 1}, {2, 1}, {0, 0.33}, {2, 0.33}, {0, 0.67}, {2, 0.67}, {2, 0}}));
        // Existing triangles stay first and untouched; each bottom triangle is the top one with
        // its last two indices swapped.
        const std::vector<Tri> want_top = {{7, 8, 9}, {6, 2, 3}, {2, 4, 5}, {2, 5, 3}, {4, 0, 1}, {4, 1, 5}};
        const std::vector<Tri> want_bottom = {{7, 8, 9}, {6, 3, 2}, {2, 5, 4}, {2, 3, 5}, {4, 1, 0}, {4, 5, 1}};
        EXPECT_EQ(tris, top ? want_top : want_bottom);
    }
}
