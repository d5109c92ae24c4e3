/*
 * Finds the point of a 3-D segment or triangle nearest to a query point. The triangle search tests
 * the regions of the corners, then the edges, then the face, using dot products against the edges
 * from each corner, and returns at the first region that holds p. The segment routine also serves
 * as the triangle's fallback when the triangle is flat.
 */
#include "core/closest_point.hpp"

#include <cmath>
#include <cstddef>

namespace tessara {

namespace {

Vec3 sub(const Vec3& p, const Vec3& q) { return {p.x - q.x, p.y - q.y, p.z - q.z}; }
Vec3 add(const Vec3& p, const Vec3& q) { return {p.x + q.x, p.y + q.y, p.z + q.z}; }
Vec3 scale(const Vec3& p, double s) { return {p.x * s, p.y * s, p.z * s}; }
double dot(const Vec3& p, const Vec3& q) { return p.x * q.x + p.y * q.y + p.z * q.z; }

}  // namespace

Vec3 closest_point_on_segment(const Vec3& p, const Vec3& a, const Vec3& b) {
    const Vec3 ab = sub(b, a);
    const double l2 = dot(ab, ab);
    // Written as !(l2 > 0) so that a zero-length or NaN segment answers with a.
    if (!(l2 > 0.0)) return a;
    // t is p's projection along ab, clamped to [0, 1]; for a=(0,0,0), b=(2,0,0), p=(1,1,0), t=0.5
    // gives (1,0,0), and p=(3,0,0) gives t=1.5, so b.
    const double t = dot(sub(p, a), ab) / l2;
    if (!(t > 0.0)) return a;
    if (!(t < 1.0)) return b;
    return add(a, scale(ab, t));
}

Vec3 closest_point_on_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) return a;
    const Vec3 bp = sub(p, b);
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return b;
    // vc is c's unnormalised barycentric weight; at or below zero, with p between a and b along
    // ab, the nearest point lies on edge ab.
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
        const double den = d1 - d3;
        return den > 0.0 ? add(a, scale(ab, d1 / den)) : a;
    }
    const Vec3 cp = sub(p, c);
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
        const double den = d2 - d6;
        return den > 0.0 ? add(a, scale(ac, d2 / den)) : a;
    }
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
        const double den = (d4 - d3) + (d5 - d6);
        return den > 0.0 ? add(b, scale(sub(c, b), (d4 - d3) / den)) : b;
    }
    const double den = va + vb + vc;
    if (!(den > 0.0) || !std::isfinite(den)) {
        // Degenerate (collinear) triangle: the nearest of its edges.
        const Vec3 q[3] = {closest_point_on_segment(p, a, b), closest_point_on_segment(p, b, c),
                           closest_point_on_segment(p, c, a)};
        std::size_t k = 0;
        for (std::size_t i = 1; i < 3; ++i)
            if (dot(sub(q[i], p), sub(q[i], p)) < dot(sub(q[k], p), sub(q[k], p))) k = i;
        return q[k];
    }
    // Inside the face: v and w weight ab and ac, so they sum to at most 1.
    const double v = vb / den, w = vc / den;
    return add(a, add(scale(ab, v), scale(ac, w)));
}

}  // namespace tessara
