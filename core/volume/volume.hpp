// Volume meshing driver: fills a closed triangulated boundary with
// tetrahedra. Seeds the inside with a BCC lattice, tetrahedralises boundary
// and lattice points together (exact incremental Delaunay), recovers
// missing boundary triangles, keeps the tetrahedra whose centroid is inside
// (parallel above 10000), re-admits boundary slivers that close gaps,
// removes overlaps, improves the result and mends the slivers left. Falls
// back to tetrahedralising the boundary vertices alone when the lattice or
// the selection is empty.
// When every boundary triangle is recovered the inside is the set of regions
// an odd number of boundary faces away from the hull (exact, independent of
// winding); otherwise each tetrahedron is classified by its centroid.
// Boundary vertices that no triangle uses are not inserted.
// Limits: boundary triangles that cannot be recovered stay missing; the
// output's faces_failed counts every input triangle the result does not
// cover. An open boundary is classified by ray parity.
#pragma once

#include "core/volume/types.hpp"

namespace tessara::volume {

// Requests implying more tetrahedra than this (enclosed volume over the
// volume of a regular tetrahedron with edges target_edge_length) are refused:
// at the mesher's rate and footprint they would run for many minutes and
// need tens of gigabytes.
inline constexpr double MAX_TETRAHEDRA = 5e7;

// Validates (tessara::MesherError, invalid-input kind) and meshes.
VolumeOutput mesh_volume(const VolumeInput& input);

// The pipeline for validated input.
VolumeOutput mesh_volume_delaunay(const VolumeInput& input);

// Delaunay tetrahedralisation of the boundary vertices, filtered by inside.
VolumeOutput mesh_boundary_only(const VolumeInput& input);

}  // namespace tessara::volume
