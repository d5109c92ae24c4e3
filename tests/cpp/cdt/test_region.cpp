// Polygon::contains answers exactly as the plain even-odd loop over every
// edge, whatever its bucketing and range tests rule out early.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/cdt/region.hpp"

using namespace tessara;
using namespace tessara::cdt;

namespace {

bool plain_even_odd(const std::vector<Uv>& pts, Uv c) {
    const std::size_t m = pts.size();
    bool inside = false;
    for (std::size_t i = 0; i < m; ++i) {
        const Uv pi = pts[i];
        const Uv pj = pts[i == 0 ? m - 1 : i - 1];
        if ((pi.v > c.v) != (pj.v > c.v) && c.u < pi.u + (c.v - pi.v) / (pj.v - pi.v) * (pj.u - pi.u)) {
            inside = !inside;
        }
    }
    return inside;
}

struct Shape {
    std::string name;
    std::vector<Uv> pts;
};

std::vector<Shape> shapes() {
    std::vector<Shape> out;
    out.push_back({"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}});
    std::vector<Uv> circle;
    for (int k = 0; k < 48; ++k) {
        const double a = 2.0 * 3.141592653589793 * k / 48;
        circle.push_back({std::cos(a), std::sin(a)});
    }
    out.push_back({"circle", circle});
    // Edges whose computed crossing rounds past their end points: an end
    // point far smaller than the other, nearly horizontal edges.
    out.push_back({"rounding", {{1e-20, -1}, {1, 1e-17}, {1e-20, 1}, {-3, 2e-17}, {1 + 1e-16, -2e-17}, {-1, -1}}});
    out.push_back({"zigzag", {{0, 0}, {4, 0}, {4, 3}, {3, 1}, {2, 3}, {1, 1}, {0, 3}}});
    return out;
}

}  // namespace

// Queries on a grid that reaches past the polygon's box on every side, and
// at each vertex and just beside it (one unit in the last place), for the
// shapes scaled and moved: every answer as the plain loop gives it.
TEST(Polygon, AgreesWithThePlainEvenOddLoop) {
    for (const Shape& s : shapes()) {
        for (const auto& [scale, shift] : {std::pair{1.0, 0.0}, {1e-6, 0.0}, {1e6, 0.0}, {1.0, 1e5}, {3.7, -2.5}}) {
            std::vector<Uv> pts;
            for (const Uv& p : s.pts) pts.push_back({p.u * scale + shift, p.v * scale - shift});
            const Polygon poly(pts);
            std::vector<Uv> queries;
            double ulo = pts[0].u, uhi = ulo, vlo = pts[0].v, vhi = vlo;
            for (const Uv& p : pts) {
                ulo = std::min(ulo, p.u), uhi = std::max(uhi, p.u);
                vlo = std::min(vlo, p.v), vhi = std::max(vhi, p.v);
                for (double du : {-1.0, 0.0, 1.0}) {
                    for (double dv : {-1.0, 0.0, 1.0}) {
                        const double inf = std::numeric_limits<double>::infinity();
                        queries.push_back({du == 0 ? p.u : std::nextafter(p.u, du * inf),
                                           dv == 0 ? p.v : std::nextafter(p.v, dv * inf)});
                    }
                }
            }
            const double wu = uhi - ulo, wv = vhi - vlo;
            for (int i = -3; i <= 23; ++i) {
                for (int j = -3; j <= 23; ++j) {
                    queries.push_back({ulo + wu * i / 20.0, vlo + wv * j / 20.0});
                }
            }
            for (const Uv& q : queries) {
                ASSERT_EQ(poly.contains(q), plain_even_odd(pts, q))
                    << s.name << " x" << scale << " +" << shift << " at (" << q.u << ", " << q.v << ")";
            }
        }
    }
}

// Not-a-number queries and polygons with a non-finite point stay outside
// or answer as the loop does, without a range test in the way.
TEST(Polygon, NonFiniteInput) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Uv> square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const Polygon poly(square);
    EXPECT_FALSE(poly.contains({nan, 0.5}));
    EXPECT_FALSE(poly.contains({0.5, nan}));
    const std::vector<Uv> broken{{0, 0}, {1, 0}, {nan, 1}, {0, 1}};
    const Polygon bad(broken);
    for (const Uv q : {Uv{0.25, 0.25}, Uv{0.5, 0.9}, Uv{-1.0, 0.5}, Uv{2.0, 0.5}}) {
        EXPECT_EQ(bad.contains(q), plain_even_odd(broken, q));
    }
}
