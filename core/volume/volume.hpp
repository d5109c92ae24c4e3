// Volume meshing driver: fills a closed triangulated boundary with
// tetrahedra. Seeds the inside with a BCC lattice, tetrahedralises boundary
// and lattice points together (exact incremental Delaunay), recovers
// missing boundary triangles, keeps the tetrahedra whose centroid is inside
// (parallel above 10000), re-admits boundary slivers that close gaps,
// removes overlaps and improves the result. Falls back to tetrahedralising
// the boundary vertices alone when the lattice or the selection is empty.
// Limits: boundary triangles that cannot be recovered stay missing (they are
// counted); an open boundary is classified by ray parity.
#pragma once

#include "core/volume/types.hpp"

namespace tessara::volume {

// Validates (tessara::MesherError, invalid-input kind) and meshes.
VolumeOutput mesh_volume(const VolumeInput& input);

// The pipeline for validated input.
VolumeOutput mesh_volume_delaunay(const VolumeInput& input);

// Delaunay tetrahedralisation of the boundary vertices, filtered by inside.
VolumeOutput mesh_boundary_only(const VolumeInput& input);

}  // namespace tessara::volume
