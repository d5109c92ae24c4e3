// Uniform refinement of a 3-D triangle mesh by edge midpoints: each pass
// splits every edge longer than the limit once, sharing the midpoint
// between the triangles on both sides (so the mesh stays conforming), and
// replaces each triangle by 2, 3 or 4 pieces of the same winding.
// Limits: at most ten passes (a pass can quadruple the triangle count);
// midpoints are not projected onto any underlying surface; piece shapes
// follow the fixed split pattern, not a quality criterion.
#pragma once

#include "core/utils/surface_mesh.hpp"

namespace tessara::utils {

// Splits until no edge is longer than max_edge_length (compared squared, so
// a negative limit acts like its absolute value) or ten passes have run.
// Throws IndexError for a triangle index beyond the vertex list.
SurfaceMesh refine_surface_to_edge_length(const std::vector<Vec3>& vertices,
                                          const std::vector<Tri>& triangles,
                                          double max_edge_length);

}  // namespace tessara::utils
