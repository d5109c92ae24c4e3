// Orientation and in-sphere tests of the volume mesher, with the sign
// convention of right-handed geometry: both negate the exact predicates.
#pragma once

#include "core/predicates/predicates.hpp"
#include "core/types.hpp"

namespace tessara::volume::predicates3d {

// Sign of ((b - a) x (c - a)) . (d - a), exact; magnitude about six times the
// volume of (a, b, c, d). Positive tetrahedra have orient_3d > 0.
inline double orient_3d(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
    // Copies: a Vec3 is three named fields, not an array to index into.
    const double pa[3] = {a.x, a.y, a.z}, pb[3] = {b.x, b.y, b.z};
    const double pc[3] = {c.x, c.y, c.z}, pd[3] = {d.x, d.y, d.z};
    return -predicates::orient3d(pa, pb, pc, pd);
}

// With orient_3d(a, b, c, d) > 0: positive exactly when e lies strictly
// inside the sphere through a, b, c, d, zero on it; the sign flips for
// negative tetrahedra.
inline double in_sphere(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d,
                        const Vec3& e) {
    const double pa[3] = {a.x, a.y, a.z}, pb[3] = {b.x, b.y, b.z};
    const double pc[3] = {c.x, c.y, c.z}, pd[3] = {d.x, d.y, d.z};
    const double pe[3] = {e.x, e.y, e.z};
    return -predicates::insphere(pa, pb, pc, pd, pe);
}

}  // namespace tessara::volume::predicates3d
