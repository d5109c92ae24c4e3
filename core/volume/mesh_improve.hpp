// Tetrahedral mesh improvement: long-edge bisection (edges above 1.4 h,
// longest first), 2-3 face flips that raise the worse quality of the pair
// by more than 5 % and edge removal around poor tetrahedra, in passes with
// one adjacency rebuild per phase.
// An edge is split only when its whole ring of tetrahedra is known from the
// last rebuild, every child keeps its parent's orientation and no piece of a
// boundary face on the edge gets an angle under 7 degrees (a sliver on it
// could never be mended); a face is flipped only when neither tetrahedron
// changed since the rebuild. So the mesh stays conforming and positively
// oriented. Vertices are never moved;
// only the midpoints of boundary-surface edges are put onto a boundary
// triangle's plane. Limits: no smoothing, no vertex removal.
// The work runs on a compact copy (32-bit indices, the quality of each
// tetrahedron kept until it changes); the caller's tetrahedra are released
// meanwhile. Meshes beyond 2^32 - 2 vertices or 2^30 tetrahedra raise
// std::length_error.
#pragma once

#include <cstddef>
#include <vector>

#include "core/types.hpp"

namespace tessara::volume {

// Edge (u, v) split at vertex w.
struct EdgeSplit {
    std::size_t u = 0, v = 0, w = 0;
};

// Rewrites `points` (split vertices appended) and `tets`. Tetrahedron indices
// must be valid; tetrahedra are expected positively oriented. When
// `boundary_splits` is given it receives every split, in order (a boundary
// triangle on a split edge is then covered by its two halves).
void improve_mesh(std::vector<Vec3>& points, std::vector<Tet>& tets, std::size_t n_boundary,
                  const std::vector<Vec3>& boundary_vertices, const std::vector<Tri>& boundary_triangles,
                  std::size_t max_passes, double h, std::vector<EdgeSplit>* boundary_splits = nullptr);

}  // namespace tessara::volume
