// Measures shared by the refinement and clean-up passes of a face
// triangulation: metric frames, circumcentres, the smallest-angle measure and
// small triangle-list helpers. Internal to core/cdt.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <limits>
#include <vector>

#include "core/cdt/types.hpp"
#include "core/predicates/predicates.hpp"
#include "core/size_field.hpp"
#include "core/types.hpp"

namespace tessara::cdt::refine {
struct EdgeMap;
}  // namespace tessara::cdt::refine

namespace tessara::cdt::refine::detail {

inline constexpr std::size_t DELETED = std::numeric_limits<std::size_t>::max();

// sin^2 of 20 degrees: the angle every pass keeps its triangles above.
inline constexpr double SIN2_20 = 0.11697777844051097;

inline double cross(Uv o, Uv a, Uv b) { return (a.u - o.u) * (b.v - o.v) - (a.v - o.v) * (b.u - o.u); }

// Position along a Hilbert curve of order 16 on the points' bounding square.
std::uint32_t hilbert_index(double u, double v, double u0, double v0, double scale);

inline bool holds(const Tri& t, std::size_t v) { return t[0] == v || t[1] == v || t[2] == v; }

inline std::size_t opposite(const Tri& t, std::size_t p, std::size_t q) {
    for (std::size_t v : t) {
        if (v != p && v != q) return v;
    }
    return NONE;
}

// A value whose sign is the exact sign of the orientation of a, b, c
// (positive: counter-clockwise). The predicate's first stage (Shewchuk's
// bound A) is inline, since the passes ask for every face they touch and
// the filter settles nearly all.
inline double orient_sign(Uv a, Uv b, Uv c) {
    const double pa[2] = {a.u, a.v}, pb[2] = {b.u, b.v}, pc[2] = {c.u, c.v};
    return predicates::orient2d_inline(pa, pb, pc);
}

inline bool ccw(Uv a, Uv b, Uv c) { return orient_sign(a, b, c) > 0; }

inline Uv midpoint(Uv p, Uv q) { return {(p.u + q.u) / 2.0, (p.v + q.v) / 2.0}; }
inline Uv centroid(Uv a, Uv b, Uv c) { return {(a.u + b.u + c.u) / 3.0, (a.v + b.v + c.v) / 3.0}; }

inline double local_h(const SizeField& field, Uv p) { return field.interp(field.target_h, p.u, p.v); }

// The metric at one point as the Cholesky factor of [[E, F], [F, G]]: a map
// of the UV plane in which Euclidean length is metric length. Without a
// field it is the identity.
struct Frame {
    double s = 1.0, a = 0.0, w = 1.0;

    // (s u + a v, w v): its squared length is e u^2 + 2 f u v + g v^2.
    Uv map(Uv p) const { return {s * p.u + a * p.v, w * p.v}; }
    Uv unmap(Uv m) const {
        const double y = m.v / w;
        return {(m.u - a * y) / s, y};
    }
    // Length of the UV step d.
    double length(Uv d) const {
        const Uv m = map(d);
        return std::sqrt(m.u * m.u + m.v * m.v);
    }
};

inline Frame frame_at(const SizeField* field, Uv p) {
    Frame fr;
    if (field == nullptr) return fr;
    const double e = field->interp(field->metric_e, p.u, p.v);
    const double f = field->interp(field->metric_f, p.u, p.v);
    const double g = field->interp(field->metric_g, p.u, p.v);
    const double ec = std::max(e, 1e-15);
    fr.s = std::sqrt(ec);
    fr.a = f / fr.s;
    const double r = g - f * f / ec;
    fr.w = r > 1e-15 ? std::sqrt(r) : 1e-8;
    return fr;
}

// Circumcentre relative to c; the centroid when the points are nearly
// collinear. The collinearity bound 2.220446049250313e-13 is taken relative
// to the mean squared length of the two sides at c (it is the plain bound for
// sides of length 1): an absolute bound would call every triangle of a face
// drawn at micrometre scale collinear, and a scaled face must mesh the same.
inline Uv circumcentre(Uv a, Uv b, Uv c) {
    const double ax = a.u - c.u, ay = a.v - c.v;
    const double bx = b.u - c.u, by = b.v - c.v;
    const double d = 2.0 * (ax * by - bx * ay);
    const double a2 = ax * ax + ay * ay;
    const double b2 = bx * bx + by * by;
    if (!(std::fabs(d) > 2.220446049250313e-13 * 0.5 * (a2 + b2))) return centroid(a, b, c);
    return {c.u + (by * a2 - ay * b2) / d, c.v + (ax * b2 - bx * a2) / d};
}

// sin^2 of the smallest angle of a triangle given in a Euclidean frame: the
// smallest angle lies between the two longest sides, and sin of it is twice
// the area over their product. Monotone in the angle (which is at most 60
// degrees), so it orders triangles as the angle does, without a square root
// or an arc cosine. 0 for a degenerate triangle.
inline double sin2_smallest(Uv p0, Uv p1, Uv p2) {
    const double ux = p1.u - p0.u, uy = p1.v - p0.v;
    const double vx = p2.u - p1.u, vy = p2.v - p1.v;
    const double wx = p0.u - p2.u, wy = p0.v - p2.v;
    double l0 = ux * ux + uy * uy, l1 = vx * vx + vy * vy, l2 = wx * wx + wy * wy;
    const double c = ux * (-wy) - uy * (-wx);
    // Drop the shortest side.
    const double shortest = std::min({l0, l1, l2});
    const double prod = shortest == l0 ? l1 * l2 : (shortest == l1 ? l0 * l2 : l0 * l1);
    if (!(prod > 0)) return 0.0;
    const double r = c * c / prod;
    return r > 1.0 ? 1.0 : r;
}

// The same in the face's metric (frame at the centroid) when a field is
// given, in UV otherwise.
inline double sin2_smallest(const SizeField* field, Uv p0, Uv p1, Uv p2) {
    if (field == nullptr) return sin2_smallest(p0, p1, p2);
    const Frame fr = frame_at(field, centroid(p0, p1, p2));
    return sin2_smallest(fr.map(p0), fr.map(p1), fr.map(p2));
}

// A pass may make a triangle worse, but not below 20 degrees when that is
// also worse than the worst triangle it replaces.
inline bool breaks_angle_floor(double new_worst, double old_worst) {
    return new_worst < SIN2_20 && new_worst < old_worst;
}

// Neighbour of each triangle across each of its edges (edge k runs from
// t[k] to t[k + 1]), NO_TRI on the border. Empty when the list is no
// consistently oriented manifold of distinct corners.
inline constexpr std::uint32_t NO_TRI = std::numeric_limits<std::uint32_t>::max();
std::vector<std::uint32_t> triangle_neighbours(const std::vector<Tri>& tris, std::size_t nv);
// The same from the list's edge map, when the caller has one.
std::vector<std::uint32_t> triangle_neighbours(const std::vector<Tri>& tris, std::size_t nv, const EdgeMap& map);

// Seam membership as flags; the passes ask for it per edge.
inline std::vector<char> seam_flags(const SeamSet* seams, std::size_t n) {
    std::vector<char> flags;
    if (seams == nullptr || seams->empty()) return flags;
    flags.assign(n, 0);
    for (std::size_t v : seams->indices) {
        if (v < n) flags[v] = 1;
    }
    return flags;
}

inline bool is_seam(const std::vector<char>& flags, std::size_t v) {
    return !flags.empty() && v < flags.size() && flags[v];
}

}  // namespace tessara::cdt::refine::detail
