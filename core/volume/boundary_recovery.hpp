// Boundary recovery, in four stages per missing triangle. First each of
// its edges that other tetrahedra cross: the slots
// the edge passes through (grown by the slots behind faces its end sees
// from outside, up to twelve steps) are re-coned from one end when that
// tiles them, never across a boundary face or through a boundary edge.
// Then local flips: the slots around an edge that blocks the
// triangle (or two neighbouring slots holding its three vertices) are
// replaced by the cone from one of the triangle's vertices, accepted only
// when exact orientation certifies every new tetrahedron (this is the 2-3,
// 3-2, 4-4 or hull 2-2 flip that undoes a swapped diagonal; where the hull
// is strictly convex across the diagonal only its finite slots are re-coned,
// adding the flat tetrahedron between both diagonals). Boundary edges and
// faces are never flipped away. Otherwise
// cavity re-triangulation: the tetrahedra a missing boundary triangle cuts
// are removed, the cavity is split by the triangle's plane and each side is
// re-tetrahedralised with a private Delaunay3D whose tetrahedra are
// flood-filled from the triangle, growing the cavity when a side cannot
// reproduce its boundary faces.
// Last, for what these leave missing (crossings no tetrahedralisation of the
// given vertices avoids, as in a twisted prism): the triangle and the
// boundary triangles across its missing edges form a patch; the tetrahedra
// meeting it are replaced by a cone on each side of the patch, from a vertex
// of that side or else from a new point strictly inside it (in its kernel).
// New points never lie on a boundary triangle; they are appended to the
// store's points and counted in `steiner_points`. A point whose side is
// outside the solid ends up in no tetrahedron of the solid (the volume
// driver drops it), so the output's added points are strictly inside.
// Limits: every missing triangle is tried; a cavity may grow to
// max(20, slots / 4) tetrahedra in at most 8 growth steps, and the cavity
// stage shares one work budget (about 200 x slots) over the call; a patch
// holds at most 8 triangles and its cavity 400 tetrahedra, grown at most 4
// times, and the last stage runs at most three rounds over the missing
// triangles. A triangle whose vertices coincide with other vertices, or
// whose patch would enclose a vertex, may stay missing; it is counted, not
// raised.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "core/types.hpp"
#include "core/volume/delaunay3d.hpp"

namespace tessara::volume {

struct RecoveryResult {
    std::size_t faces_recovered = 0;
    std::size_t faces_failed = 0;
    std::vector<Tri> failed_triangles;  // as given, in input order
    // Interior points appended to the store's points (after the given ones)
    std::size_t steiner_points = 0;
};

enum class Side { Positive, Negative };

// One boundary face of a cavity side: the tetrahedron across it (NONE for
// none) and its three vertices in slot order.
struct SideFace {
    std::size_t outside = NONE;
    std::array<std::size_t, 3> face{};
};

struct SideResult {
    bool ok = false;
    std::vector<Tet> tets;                   // global indices, positive
    std::array<std::size_t, 3> missing{};    // when !ok: a face it could not make
};

// Restores the boundary triangles missing from `delaunay`, editing it in place.
// Triangle indices must index `delaunay.points`.
RecoveryResult recover_faces(Delaunay3D& delaunay, const std::vector<Tri>& boundary_triangles);

// True when some live slot (ghosts included) has the face {a, b, c}.
bool face_exists_in_tets(const Delaunay3D& delaunay, std::size_t a, std::size_t b, std::size_t c);

SideResult delaunize_cavity_side(const std::vector<Vec3>& points, const Tri& target,
                                 const std::vector<std::size_t>& side_vertices,
                                 const std::vector<SideFace>& side_faces, Side side);

}  // namespace tessara::volume
