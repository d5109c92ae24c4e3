// Smoothing's angle floor: the sweeps may leave a triangle under 20 degrees,
// but never worse than the worst one before them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cdt/mesh_checks.hpp"
#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"
#include "core/cdt/triangulation.hpp"

using namespace tessara;
using namespace tessara::cdt;
using tessara::testing::loops;

// Scattered points in a square give slivers that the Laplacian moves would
// make worse still, in UV and in a stretched metric alike.
TEST(Smooth, KeepsTheSmallestAngleAboveTwentyDegreesOrItsStart) {
    SizeField stretched;
    stretched.nu = stretched.nv = 2;
    stretched.u_max = stretched.v_max = 4.0;
    stretched.target_h.assign(4, 1.0);
    stretched.metric_e.assign(4, 9.0);
    stretched.metric_f.assign(4, 0.0);
    stretched.metric_g.assign(4, 1.0);
    const SizeField* const fields[] = {nullptr, &stretched};
    for (const SizeField* field : fields) {
        for (const unsigned seed : {1u, 2u, 3u}) {
            const CDTInput in = loops({{{0, 0}, {4, 0}, {4, 4}, {0, 4}}});
            CDT cdt(in);
            cdt.build(in);
            auto& t = cdt.triangulation;
            std::uint32_t r = seed;
            const auto next = [&r] {
                r = r * 1664525u + 1013904223u;
                return 0.2 + 3.6 * static_cast<double>(r >> 8) / 16777216.0;
            };
            for (int k = 0; k < 40; ++k) {
                const double u = next();
                t.insert({u, next()});
            }
            const auto worst = [&] {
                double w = 1.0;
                for (const auto& f : t.inner_faces()) {
                    w = std::min(w, refine::detail::sin2_smallest(field, t.vertex(f[0]), t.vertex(f[1]), t.vertex(f[2])));
                }
                return w;
            };
            const double before = worst();
            refine::smooth(cdt, 5, field);
            const std::string name = std::string(field ? "metric" : "uv") + " seed " + std::to_string(seed);
            EXPECT_GE(worst(), std::min(before, refine::detail::SIN2_20)) << name;
            for (const auto& f : t.inner_faces()) {
                EXPECT_GT(refine::detail::orient_sign(t.vertex(f[0]), t.vertex(f[1]), t.vertex(f[2])), 0.0) << name;
            }
        }
    }
}

// A free vertex goes half way to the mean of its neighbours in each sweep,
// inside the hull (a closed fan of faces) and on it (an open fan, where one
// neighbour comes only after the vertex in its faces). Corners of a square
// without wire segments; every step is exact in binary.
TEST(Smooth, MovesAFreeVertexHalfWayToItsNeighboursEachSweep) {
    struct Case {
        const char* name;
        Uv start, end;
    } cases[] = {
        {"inside the hull", {1, 1}, {1.96875, 1.96875}},
        {"on the hull", {2, 0}, {2, 1.9375}},
    };
    for (const auto& c : cases) {
        CDTInput in;
        in.vertices = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
        CDT cdt(in);
        cdt.build(in);
        const auto v = cdt.triangulation.insert(c.start);
        ASSERT_TRUE(v.has_value()) << c.name;
        refine::smooth(cdt, 5, nullptr);
        EXPECT_EQ(cdt.triangulation.vertex(*v).u, c.end.u) << c.name;
        EXPECT_EQ(cdt.triangulation.vertex(*v).v, c.end.v) << c.name;
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(cdt.triangulation.vertex(static_cast<delaunay2d::VertexHandle>(k)).u, in.vertices[k].u) << c.name;
        }
    }
}
