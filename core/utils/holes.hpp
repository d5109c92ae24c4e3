// Two ways of giving open edges (edges used by exactly one triangle) a
// second triangle.
//
// fill_boundary_holes traces chains of boundary edges against the winding
// of their owners and fans each chain from its first vertex: topological,
// deterministic, new triangles wound consistently with their neighbours,
// but a fan over a non-planar or non-convex loop may fold.
//
// close_open_edges adds, in up to ten passes, a triangle over every open
// edge whose endpoints share an open-edge neighbour (the one nearest the
// edge midpoint). It only ever closes three-sided gaps, and the winding of
// its triangles follows vertex numbering, not the neighbours.
#pragma once

#include <vector>

#include "core/types.hpp"

namespace tessara::utils {

// Input triangles followed by the fan triangles. Never reads positions, so
// any index is accepted.
std::vector<Tri> fill_boundary_holes(const std::vector<Vec3>& vertices,
                                     const std::vector<Tri>& triangles);

// Input triangles followed by the bridging triangles, duplicates (same
// vertex set) removed, first occurrence kept. Throws IndexError when a
// position it needs belongs to a vertex beyond the list.
std::vector<Tri> close_open_edges(const std::vector<Vec3>& vertices,
                                  const std::vector<Tri>& triangles);

}  // namespace tessara::utils
