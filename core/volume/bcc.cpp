#include "core/volume/bcc.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "core/volume/aabb_bvh.hpp"
#include "core/volume/keys.hpp"

namespace tessara::volume {

namespace {

// Boundary vertices bucketed by cells of twice the clearance radius, so every
// vertex within the radius of a query lies in the 27 cells around it.
class VertexGrid {
public:
    VertexGrid(const std::vector<Vec3>& v, double radius) : v_(v) {
        cell_ = radius * 2;
        inv_ = cell_ > 0 && std::isfinite(cell_) ? 1.0 / cell_ : 0.0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const Vec3& p = v[i];
            if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) {
                if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) has_nan_ = true;
                continue;  // infinitely far: never within the radius
            }
            cells_[key(cell_of(p.x), cell_of(p.y), cell_of(p.z))].push_back(i);
        }
    }

    // True when every vertex is strictly farther than sqrt(r2) from q.
    bool clear(const Vec3& q, double r2) const {
        if (has_nan_) return false;  // a NaN distance is never "greater"
        const std::int64_t cx = cell_of(q.x), cy = cell_of(q.y), cz = cell_of(q.z);
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    auto it = cells_.find(key(cx + dx, cy + dy, cz + dz));
                    if (it == cells_.end()) continue;
                    for (std::size_t i : it->second) {
                        const Vec3& p = v_[i];
                        const double ex = q.x - p.x, ey = q.y - p.y, ez = q.z - p.z;
                        if (!(ex * ex + ey * ey + ez * ez > r2)) return false;
                    }
                }
        return true;
    }

private:
    std::int64_t cell_of(double x) const {
        const double f = std::floor(x * inv_);
        if (!(f > -4e18)) return std::numeric_limits<std::int64_t>::min() / 2;
        if (!(f < 4e18)) return std::numeric_limits<std::int64_t>::max() / 2;
        return static_cast<std::int64_t>(f);
    }
    static FaceKey key(std::int64_t x, std::int64_t y, std::int64_t z) {
        return {static_cast<std::size_t>(x), static_cast<std::size_t>(y), static_cast<std::size_t>(z)};
    }

    const std::vector<Vec3>& v_;
    double cell_ = 0, inv_ = 0;
    bool has_nan_ = false;
    std::unordered_map<FaceKey, std::vector<std::size_t>, KeyHash> cells_;
};

// lo, lo + s, lo + 2s, ... (repeated addition) while <= hi.
std::vector<double> axis_values(double lo, double hi, double s) {
    std::vector<double> out;
    if (!(s > 0) || !std::isfinite(lo) || !std::isfinite(hi)) return out;
    // A huge extent relative to s would never end; such lattices are
    // unusable anyway (billions of points).
    if ((hi - lo) / s > 1e7) return out;
    // On a grid of 2^-31 s (spacing and start rounded to it) every value
    // lo + i s is exact, so differences of lattice coordinates are exact
    // and cospherical lattice points tie exactly, whatever the model's
    // scale or offset; where the start is too large for that grid (far
    // offsets), repeated addition.
    int e = 0;
    std::frexp(s, &e);
    const double unit = std::ldexp(1.0, e - 31);
    const double sg = std::round(s / unit) * unit, start = std::round(lo / unit) * unit;
    if (unit > 0 && sg > 0 && std::fabs(start) / unit < 4503599627370496.0 && std::fabs(hi) / unit < 4503599627370496.0) {
        for (double i = 0;; ++i) {
            const double x = start + i * sg;
            if (!(x <= hi)) break;
            out.push_back(x);
        }
        return out;
    }
    for (double x = lo; x <= hi; x += s) out.push_back(x);
    return out;
}

}  // namespace

std::vector<Vec3> bcc_interior_points(const std::vector<Vec3>& vertices, const std::vector<Tri>& tris,
                                      double h) {
    const TriangleBvh bvh(boundary_triangles_of(vertices, tris));
    return bcc_interior_points(vertices, bvh, h);
}

std::vector<Vec3> bcc_interior_points(const std::vector<Vec3>& vertices, const TriangleBvh& bvh, double h) {
    const double big = std::numeric_limits<double>::max();
    Vec3 lo{big, big, big}, hi{-big, -big, -big};
    for (const Vec3& p : vertices) {
        lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
        hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
    }
    const double s = (h + h) / 1.7320508075688772;
    const double m = h * 0.5;
    const double r2 = (h * 0.5) * (h * 0.5) * 0.25;
    const VertexGrid grid(vertices, std::sqrt(r2));

    std::vector<Vec3> out;
    for (int sub = 0; sub < 2; ++sub) {
        const double off = sub == 0 ? 0.0 : s * 0.5;
        const auto xs = axis_values(lo.x + m + off, hi.x - m, s);
        const auto ys = axis_values(lo.y + m + off, hi.y - m, s);
        const auto zs = axis_values(lo.z + m + off, hi.z - m, s);
        for (double x : xs)
            for (double y : ys)
                for (double z : zs) {
                    const Vec3 q{x, y, z};
                    // A point hugging a wall would block that wall's
                    // triangles in the tetrahedralisation: keep h/4 from the
                    // triangles too, not only from their corners.
                    if (grid.clear(q, r2) && !bvh.any_closer_than(q, r2) && point_inside_boundary(q, bvh))
                        out.push_back(q);
                }
    }
    return out;
}

}  // namespace tessara::volume
