// Consistent outward triangle windings per solid.
//
// A breadth-first search over shared edges propagates one orientation
// through each connected piece (first-come: conflicts met later in
// non-orientable or crowded non-manifold configurations are left as they
// fell). Each piece is then flipped by the sign of its volume relative to
// the origin; with several pieces in one solid, a piece whose seed vertex
// sees an odd number of crossings of another piece along a fixed ray is a
// cavity and is given negative volume instead. Ray/triangle crossings use
// Moller & Trumbore, "Fast, minimum storage ray-triangle intersection"
// (1997). Limits: open pieces still take the sign of their origin-relative
// volume; a seed vertex lying exactly on another piece can miscount.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "core/types.hpp"

namespace tessara::utils {

// face id -> triangles, and solid id -> faces.
using FaceTriangles = std::map<std::size_t, std::vector<Tri>>;
using SolidFaceTriangles = std::map<std::size_t, FaceTriangles>;

// Returns the same grouping with some triangles reversed (a, c, b); order
// and count are kept. A solid without any triangle maps to an empty face
// map. Throws IndexError (naming solid, face and triangle) for an index
// beyond the vertex list, before any work.
SolidFaceTriangles fix_normals_bfs(const std::vector<Vec3>& vertices,
                                   const SolidFaceTriangles& grouping);

}  // namespace tessara::utils
