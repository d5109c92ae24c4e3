// Uniform refinement of a 3-D triangle mesh by edge midpoints: each pass
// splits every edge longer than the limit once, sharing the midpoint
// between the triangles on both sides (so the mesh stays conforming), and
// replaces each triangle by 2, 3 or 4 pieces of the same winding.
// Limits: at most ten passes (a pass can quadruple the triangle count);
// midpoints are not projected onto any underlying surface; piece shapes
// follow the fixed split pattern, not a quality criterion.
#pragma once

#include <cstddef>

#include "core/utils/surface_mesh.hpp"

namespace tessara::utils {

// Requests beyond this many triangles (8.4 million) are refused before any
// work: the result as Python lists costs about 200 bytes a triangle and
// about 2 us to build, so this keeps one call within ~2 GB and ~20 s.
inline constexpr std::size_t kMaxRefinedTriangles = std::size_t{1} << 23;

// Splits until no edge is longer than max_edge_length (compared squared, so
// a negative limit acts like its absolute value) or ten passes have run.
// Throws IndexError for a triangle index beyond the vertex list, and
// MesherError::InvalidInput "max_edge_length <L> asks for about <N>
// triangles, more than the <limit> allowed" when the estimate (below) passes
// kMaxRefinedTriangles; a limit of 0 (or one whose square underflows) asks
// for unboundedly many wherever an edge has positive length.
SurfaceMesh refine_surface_to_edge_length(const std::vector<Vec3>& vertices,
                                          const std::vector<Tri>& triangles,
                                          double max_edge_length);

// Triangles the refinement is expected to produce: per triangle with an
// edge longer than the limit, the larger of its area over that of an
// equilateral triangle of side max_edge_length (what the request needs)
// and 4^p for p the halvings its longest edge needs, at most ten (what the
// passes make of a sliver, whose area says little); 1 for other triangles.
double estimated_refined_triangles(const std::vector<Vec3>& vertices,
                                   const std::vector<Tri>& triangles,
                                   double max_edge_length);
}  // namespace tessara::utils
