// Interior seeding by a body-centred cubic lattice: nearest-neighbour
// distance h, clipped to the inside of the boundary (three-ray vote) and
// kept farther than h/4 from every boundary vertex (at exactly h/4 dropped)
// and at least h/4 from every boundary triangle, so no seed sits almost on a
// curved or concave wall where it would block the wall's recovery.
#pragma once

#include <vector>

#include "core/types.hpp"

namespace tessara::volume {

// Corner sub-lattice points in x-major order, then centre sub-lattice points.
// Spacing and starts are rounded to 2^-31 of the spacing, so every lattice
// coordinate is exact and lattice points tie exactly where they are
// cospherical (unless the model sits 2^21 spacings or more from the origin).
// Triangle indices must be valid; h > 0.
std::vector<Vec3> bcc_interior_points(const std::vector<Vec3>& boundary_vertices,
                                      const std::vector<Tri>& boundary_triangles, double h);

class TriangleBvh;
// The same with the boundary's hierarchy already built (any winding).
std::vector<Vec3> bcc_interior_points(const std::vector<Vec3>& boundary_vertices, const TriangleBvh& bvh, double h);

}  // namespace tessara::volume
