// The metric-angle mend: interior vertices of triangles under 20 degrees in a
// stretched metric move until those triangles are lifted, and nothing the
// wire pins gets worse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/cdt/measures.hpp"
#include "core/cdt/mend.hpp"

using namespace tessara;
using namespace tessara::cdt;
using namespace tessara::cdt::refine;
using namespace tessara::cdt::refine::detail;

namespace {

// E = 4: u lengths count twice. Constant size h over a box around the mesh.
SizeField stretched(double h, Uv lo, Uv hi) {
    SizeField s = SizeField::unit_default();
    s.u_min = lo.u;
    s.u_max = hi.u;
    s.v_min = lo.v;
    s.v_max = hi.v;
    s.target_h.assign(4, h);
    s.metric_e.assign(4, 4.0);
    s.metric_f.assign(4, 0.0);
    s.metric_g.assign(4, 1.0);
    return s;
}

// A hexagon of wire points, regular in the metric with side h, fanned
// around one interior vertex pushed most of the way to the first corner;
// with `pinch` the second corner sits next to the first, pinning a thin
// triangle the interior vertex cannot mend.
CDTOutput hexagon(double h, Uv at, bool pinch) {
    CDTOutput m;
    for (int k = 0; k < 6; ++k) {
        double a = k * M_PI / 3;
        if (pinch && k == 1) a = 0.12;
        m.vertices.push_back({at.u + h * std::cos(a) / 2, at.v + h * std::sin(a)});
    }
    m.vertices.push_back({at.u + 0.8 * h / 2, at.v});
    m.num_boundary_vertices = 6;
    for (std::size_t k = 0; k < 6; ++k) m.triangles.push_back({6, k, (k + 1) % 6});
    return m;
}

double worst(const CDTOutput& m, const SizeField& f) {
    double w = 2.0;
    for (const Tri& t : m.triangles) {
        w = std::min(w, sin2_smallest(&f, m.vertices[t[0]], m.vertices[t[1]], m.vertices[t[2]]));
    }
    return w;
}

std::size_t under_20(const CDTOutput& m, const SizeField& f) {
    return std::count_if(m.triangles.begin(), m.triangles.end(), [&](const Tri& t) {
        return sin2_smallest(&f, m.vertices[t[0]], m.vertices[t[1]], m.vertices[t[2]]) < SIN2_20;
    });
}

struct Placement {
    double h;
    Uv at;
};

class MendMetricAngles : public ::testing::TestWithParam<Placement> {};

}  // namespace

TEST_P(MendMetricAngles, LiftsFreeTrianglesAndKeepsPinnedOnes) {
    const auto [h, at] = GetParam();
    const SizeField f = stretched(h, {at.u - h, at.v - h}, {at.u + h, at.v + h});
    for (bool pinch : {false, true}) {
        CDTOutput m = hexagon(h, at, pinch);
        const CDTOutput before = m;
        const double was = worst(m, f);
        ASSERT_LT(was, SIN2_20);
        const std::size_t moves = mend_metric_angles(m, f);
        for (std::size_t v = 0; v < 6; ++v) EXPECT_EQ(m.vertices[v], before.vertices[v]);
        for (const Tri& t : m.triangles) EXPECT_TRUE(ccw(m.vertices[t[0]], m.vertices[t[1]], m.vertices[t[2]]));
        if (!pinch) {
            EXPECT_GT(moves, 0u);
            EXPECT_GE(worst(m, f), SIN2_20);
        } else {
            // The short wire edge pins its triangle under 20 degrees, at the
            // interior vertex: that triangle, the worst, must not get worse,
            // nor may more triangles end under 20 degrees.
            EXPECT_GE(worst(m, f), was);
            EXPECT_LE(under_20(m, f), under_20(before, f));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, MendMetricAngles,
                         ::testing::Values(Placement{1.0, {0.0, 0.0}}, Placement{1e-6, {0.0, 0.0}},
                                           Placement{1e6, {0.0, 0.0}}, Placement{1.0, {1e5, -1e5}}));
