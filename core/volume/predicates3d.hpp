// Orientation and in-sphere tests of the volume mesher, with the sign
// convention of right-handed geometry: both negate the exact predicates.
#pragma once

#include "core/predicates/predicates.hpp"
#include "core/types.hpp"

namespace tessara::volume::predicates3d {

// Sign of ((b - a) x (c - a)) . (d - a); magnitude about six times the
// volume of (a, b, c, d). Positive tetrahedra have orient_3d > 0.
inline double orient_3d(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
    return -predicates::orient3d(&a.x, &b.x, &c.x, &d.x);
}

// With orient_3d(a, b, c, d) > 0: positive exactly when e lies strictly
// inside the sphere through a, b, c, d; the sign flips for negative tetrahedra.
inline double in_sphere(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d,
                        const Vec3& e) {
    return -predicates::insphere(&a.x, &b.x, &c.x, &d.x, &e.x);
}

}  // namespace tessara::volume::predicates3d
