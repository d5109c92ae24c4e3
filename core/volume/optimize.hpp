// Tetrahedron shape quality: volume over the volume of the regular
// tetrahedron with the same root-mean-square edge length.
#pragma once

#include "core/types.hpp"

namespace tessara::volume {

// In [0, 1]: 1 for a regular tetrahedron, 0 for a flat or collapsed one;
// mirrored tetrahedra score like their mirror image.
double tet_quality(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d);

}  // namespace tessara::volume
