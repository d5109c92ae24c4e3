// Closest points on segments and triangles in 3-D, shared by the surface
// optimiser (projection back onto the input surface) and the volume mesher
// (keeping lattice seeds clear of the boundary).
#pragma once

#include "core/types.hpp"

namespace tessara {

Vec3 closest_point_on_segment(const Vec3& p, const Vec3& a, const Vec3& b);

// Voronoi regions of the corners, then the edges, then the face (Ericson,
// Real-Time Collision Detection, 5.1.5). A degenerate triangle answers with
// the nearest point of its edges.
Vec3 closest_point_on_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c);

}  // namespace tessara
