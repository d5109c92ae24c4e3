// Sliver removal: the last step of volume improvement. Tetrahedra whose
// smallest dihedral angle stays small after splits and flips (slivers: four
// nearly coplanar vertices) are mended locally, worst first:
// - a movable vertex of the sliver (one appended by recovery or improvement,
//   strictly inside) is moved to where its ring's smallest dihedral angle is
//   largest;
// - otherwise a point is inserted: a set of tetrahedra holding the sliver
//   (its face neighbours; all tetrahedra around one of its thin edges; a
//   wider ring; the first ring grown past faces with an angle under 10
//   degrees; every tetrahedron at one of its vertices, or at both ends of
//   its thinnest edge, which at the surface ends in the boundary faces and
//   the vertex's link rather than in thin faces) is replaced by the cone
//   from a new point over its outer faces, the point placed by a short
//   pattern search from the sliver's centroid or the point deepest inside
//   those faces; for a sliver on the boundary among neighbours as flat as
//   itself, the set is grown (as a cavity grows) around a point lifted off
//   its boundary faces, then around the deepest point of that set, and a
//   vertex that may move enclosed by it becomes the new point instead; a
//   sliver with two boundary faces (either side of a nearly flat boundary
//   edge) is replaced with the ring of its opposite edge, then that ring
//   with its face neighbours, by a cone that gives each face its own
//   tetrahedron;
// - when no point helps: a 2-3 flip of one of its inner faces, or a 3-2,
//   4-4 or 5-6 flip of one of its edges (thinnest first) whose ring of
//   tetrahedra is closed, so no boundary face changes.
// A change is made only when every new tetrahedron is positively oriented
// under the exact test, the smallest dihedral angle of the replaced set
// rises and no more of them fall under 5 degrees (a flip is also made when
// the worst angle holds and fewer fall under 5 degrees), so the mesh stays
// conforming, its outer faces (the boundary) are kept exactly, no vertex is
// dropped, and the worst angle never falls.
// Boundary vertices and the first `n_fixed` vertices never move; inserted
// points are appended and may be moved again later in the pass.
// Limits: a sliver on a boundary face with an angle under 5 degrees (or
// over 175) cannot be mended (every tetrahedron on that face is thin) and is
// left, as are slivers no tried set can mend; the work is bounded by a fixed
// number of attempts per sliver.
#pragma once

#include <cstddef>
#include <vector>

#include "core/types.hpp"

namespace tessara::volume {

struct SliverStats {
    std::size_t slivers = 0;   // tetrahedra under the target angle at the start
    std::size_t moved = 0;     // vertex relocations made
    std::size_t inserted = 0;  // vertices appended
    std::size_t flipped = 0;   // face and edge flips made
    std::size_t left = 0;      // tetrahedra still under the target angle
};

// Smallest dihedral angle of a tetrahedron, in degrees (0 when flat).
double min_dihedral_deg(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d);

// Mends the tetrahedra with a smallest dihedral angle under `target_deg`
// that have a vertex at or beyond `n_boundary`. `tets` must be positively
// oriented (orient_3d > 0) and conforming; vertices below `n_fixed` (at
// least `n_boundary`) keep their positions. Appends inserted points to
// `points` and rewrites `tets` (order not kept).
SliverStats remove_slivers(std::vector<Vec3>& points, std::vector<Tet>& tets, std::size_t n_boundary,
                           std::size_t n_fixed, double target_deg = 10.0);

}  // namespace tessara::volume
