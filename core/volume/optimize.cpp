#include "core/volume/optimize.hpp"

#include <algorithm>
#include <cmath>

#include "core/volume/predicates3d.hpp"

namespace tessara::volume {

double tet_quality(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
    const double v = predicates3d::orient_3d(a, b, c, d) / 6;
    auto d2 = [](const Vec3& p, const Vec3& q) {
        const double x = p.x - q.x, y = p.y - q.y, z = p.z - q.z;
        return x * x + y * y + z * z;
    };
    const double sum = d2(a, b) + d2(a, c) + d2(a, d) + d2(b, c) + d2(b, d) + d2(c, d);
    const double l = std::sqrt(sum / 6);
    // Dimensionless, so no length threshold: only coincident points (or an
    // underflowing cube) score 0, whatever the model's scale.
    const double D = l * l * l / 8.485281374238571;  // regular volume is l^3 / (6 sqrt 2)
    if (!(D > 0) || !std::isfinite(D)) return 0.0;
    return std::min(std::fabs(v) / D, 1.0);
}

}  // namespace tessara::volume
