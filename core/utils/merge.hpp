// Vertex welding by 3-D proximity and triangle index remapping.
//
// The grid merge is a single pass over the vertices in index order with a
// uniform hash grid of cell size 2 * tol holding only representatives; a
// vertex is welded to the FIRST representative within tol found in a fixed
// 27-cell order, not to the nearest one, and welding is not transitive
// (a vertex is compared with representatives only). Positions are never
// averaged: the lowest-index vertex of each cluster keeps its position.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "core/utils/surface_mesh.hpp"

namespace tessara::utils {

// New vertex list plus remap[old] = new index (one entry per input vertex).
struct MergeResult {
    std::vector<Vec3> vertices;
    std::vector<std::size_t> remap;
};

// Diagonal of the axis-aligned box of the vertices; NaN coordinates never
// enter the box; 0 for an empty list.
double bbox_diagonal(const std::vector<Vec3>& vertices);

// max(diagonal * 1e-8, 1e-10): the tolerance used when none is given.
double default_merge_tolerance(const std::vector<Vec3>& vertices);

// Welds vertices closer than tol (strict, squared distances). A zero or
// negative tol merges nothing; NaN vertices stay separate.
MergeResult merge_vertices_with_remap(const std::vector<Vec3>& vertices,
                                      std::optional<double> tol = std::nullopt);

// merge_vertices_with_remap followed by remap_tris (no dedup, no flip).
// Throws IndexError for a triangle index beyond the vertex list.
SurfaceMesh merge_vertices(const std::vector<Vec3>& vertices, const std::vector<Tri>& triangles,
                           std::optional<double> tol = std::nullopt);

// Like merge_vertices_with_remap, but a vertex is only welded to a
// representative of a different face. face_ranges[f] = (start, end) marks
// vertices start..end-1 as face f (clipped to the list; empty or
// out-of-list pairs skipped; later pairs win on overlap). Vertices outside
// every range weld only to vertices of some face.
MergeResult merge_vertices_between_faces(
    const std::vector<Vec3>& vertices,
    const std::vector<std::pair<std::size_t, std::size_t>>& face_ranges,
    std::optional<double> tol = std::nullopt);

// Welds only vertices 0..n_boundary-1, each to the lowest-index earlier
// boundary survivor closer than 1e-6 x the largest extent of the boundary
// box; interior vertices keep their order after the boundary survivors.
MergeResult merge_boundary_only_3d(const std::vector<Vec3>& vertices, std::size_t n_boundary);

// Maps each triangle through `remap`, drops triangles with two equal
// corners, with `dedup` drops later triangles over an already kept vertex
// set (either winding), with `flip` emits (A, C, B). Throws IndexError for
// an index beyond the remap list.
std::vector<Tri> remap_tris(const std::vector<Tri>& triangles,
                            const std::vector<std::size_t>& remap, bool dedup = false,
                            bool flip = false);

}  // namespace tessara::utils
