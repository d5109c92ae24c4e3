/*
 * Refines a triangle mesh by repeated edge-midpoint splitting, after first estimating the output
 * size and refusing requests that are too large. estimated_refined_triangles sums a per-triangle
 * guess. refine_surface_to_edge_length checks indices, compares that guess against
 * kMaxRefinedTriangles, then runs up to ten passes. Each pass marks every edge longer than the
 * limit in a hash map and appends one midpoint per marked edge, then rebuilds every triangle from
 * the pattern of its marked edges.
 */
#include "core/utils/refine_surface.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "core/error.hpp"
#include "core/utils/flat_hash.hpp"
#include "core/utils/index_error.hpp"

namespace tessara::utils {

double estimated_refined_triangles(const std::vector<Vec3>& vertices, const std::vector<Tri>& triangles,
                                   double max_edge_length) {
    const double limit2 = max_edge_length * max_edge_length;
    // Area of an equilateral triangle of side max_edge_length, e.g. about 0.433 for a limit of 1.
    const double unit_area = std::sqrt(3.0) / 4.0 * limit2;
    double total = 0.0;
    for (const Tri& t : triangles) {
        const Vec3& a = vertices[t[0]];
        const Vec3& b = vertices[t[1]];
        const Vec3& c = vertices[t[2]];
        const auto len2 = [](const Vec3& p, const Vec3& q) {
            const double dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
            return dx * dx + dy * dy + dz * dz;
        };
        const double longest2 = std::max({len2(a, b), len2(b, c), len2(c, a)});
        // The negated comparison also counts a triangle with NaN lengths as a single, unsplit
        // triangle.
        if (!(longest2 > limit2)) {
            total += 1.0;
            continue;
        }
        // Halvings of the longest edge; a limit whose square is 0 needs them
        // all.
        const double halvings = limit2 > 0.0 ? std::ceil(0.5 * std::log2(longest2 / limit2)) : 10.0;
        // Each halving quarters the squared length, hence half of log2 of the squared ratio: a
        // longest edge of 5 against a limit of 1 gives ceil(0.5 * log2 25) = 3, so 4^3 = 64; the
        // clamp keeps this between one and ten passes' worth.
        const double by_passes = std::pow(4.0, std::clamp(halvings, 1.0, 10.0));
        const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
        const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
        // Cross product of the two edges from a; its length is twice the triangle's area.
        const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
        const double area = 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
        double by_area = 0.0;
        // A zero area leaves by_area at 0, so the pass bound decides; with a squared limit of 0,
        // any positive area becomes infinite and so exceeds the cap.
        if (area > 0.0) by_area = unit_area > 0.0 ? area / unit_area : std::numeric_limits<double>::infinity();
        // NaN areas (overflowing coordinates) fall back on the pass bound.
        total += std::max(by_passes, std::isnan(by_area) ? 0.0 : by_area);
    }
    return total;
}

SurfaceMesh refine_surface_to_edge_length(const std::vector<Vec3>& vertices,
                                          const std::vector<Tri>& triangles,
                                          double max_edge_length) {
    // Indices must be checked before the estimate, which reads vertices by index without bounds
    // checks.
    check_triangle_indices(triangles, vertices.size(), "vertices");
    const double estimate = estimated_refined_triangles(vertices, triangles, max_edge_length);
    if (estimate > static_cast<double>(kMaxRefinedTriangles)) {
        throw MesherError::invalid_input("max_edge_length " + format_number(max_edge_length) + " asks for about " +
                                         format_count(estimate) + " triangles, more than the " +
                                         std::to_string(kMaxRefinedTriangles) + " allowed");
    }
    // The result starts as copies of the inputs and is refined in place.
    SurfaceMesh m{vertices, triangles};
    const double limit2 = max_edge_length * max_edge_length;

    std::vector<Vec3> midpoints;
    std::vector<Tri> next;
    // Ten passes match the clamp on halvings in the estimate.
    for (int pass = 0; pass < 10; ++pass) {
        const std::size_t nv = m.vertices.size();
        // Edge -> midpoint index, or NONE once the edge was seen and kept.
        detail::FlatMap<detail::EdgeKey, std::size_t> split(m.triangles.size() * 2);
        midpoints.clear();
        for (const Tri& t : m.triangles) {
            for (int k = 0; k < 3; ++k) {
                const std::size_t a = t[k];
                const std::size_t b = t[(k + 1) % 3];
                // The first triangle to reach an edge key inserts NONE and measures the edge; any
                // later occurrence of that key skips, and its triangle reuses the stored result.
                auto [slot, inserted] = split.try_emplace(detail::edge_key(a, b), NONE);
                if (!inserted) continue;
                const Vec3& pa = m.vertices[a];
                const Vec3& pb = m.vertices[b];
                const double dx = pb.x - pa.x, dy = pb.y - pa.y, dz = pb.z - pa.z;
                if (dx * dx + dy * dy + dz * dz > limit2) {
                    *slot = nv + midpoints.size();
                    midpoints.push_back({(pa.x + pb.x) * 0.5, (pa.y + pb.y) * 0.5,
                                         (pa.z + pb.z) * 0.5});
                }
            }
        }
        // A pass that splits nothing means every edge is within the limit, so later passes would
        // change nothing.
        if (midpoints.empty()) break;
        m.vertices.insert(m.vertices.end(), midpoints.begin(), midpoints.end());

        next.clear();
        next.reserve(m.triangles.size() * 2);
        for (const Tri& t : m.triangles) {
            std::size_t mid[3];
            int mask = 0;
            for (int k = 0; k < 3; ++k) {
                // Every edge key was inserted in the first loop, so find is dereferenced without a
                // check.
                mid[k] = *split.find(detail::edge_key(t[k], t[(k + 1) % 3]));
                // Bit k marks edge k, from t[k] to t[k+1]: bit 0 is t0-t1, bit 1 is t1-t2, bit 2
                // is t2-t0.
                if (mid[k] != NONE) mask |= 1 << k;
            }
            const std::size_t t0 = t[0], t1 = t[1], t2 = t[2];
            const std::size_t m0 = mid[0], m1 = mid[1], m2 = mid[2];
            // Every piece keeps the corner order of t, so the winding is preserved; e.g. mask 3
            // (t0-t1 and t1-t2 split) cuts off corner t1 as m0, t1, m1 and divides the remaining
            // quad along m0-t2.
            switch (mask) {
                case 0: next.push_back(t); break;
                case 1: next.insert(next.end(), {{t0, m0, t2}, {m0, t1, t2}}); break;
                case 2: next.insert(next.end(), {{t1, m1, t0}, {m1, t2, t0}}); break;
                case 4: next.insert(next.end(), {{t2, m2, t1}, {m2, t0, t1}}); break;
                case 3: next.insert(next.end(), {{t0, m0, t2}, {m0, t1, m1}, {m0, m1, t2}}); break;
                case 5: next.insert(next.end(), {{t0, m0, m2}, {m0, t1, t2}, {m0, t2, m2}}); break;
                case 6: next.insert(next.end(), {{t0, t1, m1}, {t0, m1, m2}, {m1, t2, m2}}); break;
                // Mask 7, all three edges split: three corner triangles plus the middle one m0,
                // m1, m2.
                default:
                    next.insert(next.end(), {{t0, m0, m2}, {m0, t1, m1}, {m2, m1, t2}, {m0, m1, m2}});
                    break;
            }
        }
        // swap keeps the old list's storage in next for reuse in the following pass.
        m.triangles.swap(next);
    }
    return m;
}

}  // namespace tessara::utils
