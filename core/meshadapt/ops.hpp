// Local edits and measures of MeshAdapt on a BDSMesh: split at the metric
// midpoint, edge flip for metric shape quality, edge collapse, and plain and
// metric-weighted Laplacian smoothing (after the local-modification scheme of
// Li, Shephard and Beall, "3D anisotropic mesh adaptation by mesh
// modification", 2005, restricted here to a planar parameter domain).
//
// Every edit runs all its tests before the first change (smoothing moves and
// moves back), so an edit that returns false leaves every record exactly as
// it was. Geometry uses plain doubles with strict tests (a value must exceed
// its threshold; NaN never passes). Boundary edges are never split, flipped
// or collapsed, and boundary vertices never move or disappear.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "bds.hpp"
#include "core/size_field.hpp"
#include "core/types.hpp"

namespace tessara::meshadapt {

// Length of the UV step d under the metric sampled at `at`; 0 when the
// quadratic form is not positive (or not a number).
double metric_length(const SizeField& sf, Uv d, Uv at);
// Metric length of the edge p-q, metric taken at its midpoint.
double edge_metric_length(const SizeField& sf, Uv p, Uv q);

void link_twins(std::vector<BDSHalfEdge>& half_edges, std::size_t h1, std::size_t h2);

struct AddedTriangle {
    std::size_t face;
    std::array<std::size_t, 3> half_edges;  // leaving a, b, c
};
AddedTriangle add_triangle(BDSMesh& mesh, std::size_t a, std::size_t b, std::size_t c);

void soft_delete_face(BDSMesh& mesh, std::size_t f);

// Points each listed vertex at the last listed half-edge leaving it,
// preferring boundary half-edges (twin NONE) once one is seen.
void fix_vertex_he(BDSMesh& mesh, const std::vector<std::size_t>& verts, const std::vector<std::size_t>& hes);

// Twice the signed UV area of (a, b, c), positive when counter-clockwise.
double signed_area_uv(const std::vector<BDSVertex>& verts, std::size_t a, std::size_t b, std::size_t c);

// Shape quality 4*sqrt(3)*area / sum of squared edge lengths. With a size
// field: metric lengths and metric area, clamped to at most 1. Without
// (sf == nullptr): the vertices' xyz, unclamped.
double triangle_quality(const std::vector<BDSVertex>& verts, std::size_t a, std::size_t b, std::size_t c,
                        const SizeField* sf);

// Metric length of the straight path p -> p + s (q - p), composite Simpson
// rule with 8 sub-intervals.
double arc_length_simpson(const SizeField& sf, Uv p, Uv q, double s);

struct SplitResult {
    bool done = false;
    std::size_t vertex = NONE;  // the new vertex when done
};
// Splits the interior edge of h at the point halving its metric length.
SplitResult split_edge_metric(BDSMesh& mesh, std::size_t h, const SizeField& sf);

// Flips the interior edge of h when the quad is strictly convex, the new
// diagonal is not an edge yet, and the worst metric quality strictly improves.
bool swap_edge_with_sf(BDSMesh& mesh, std::size_t h, const SizeField& sf);

// Merges the interior vertex r (an end of h) into the other end of h, which
// keeps its position. Refused on boundary edges or vertices, link-condition
// failures, faces shrinking below 2 % of their area, and fold-overs.
bool collapse_edge(BDSMesh& mesh, std::size_t h, std::size_t r);

// Moves an interior vertex to its neighbours' centroid unless a face would
// lose its counter-clockwise orientation.
bool smooth_vertex(BDSMesh& mesh, std::size_t v);

// Moves an interior vertex half way towards the metric-length-weighted
// centroid of its neighbours when that keeps the faces counter-clockwise and
// strictly lowers the sum of squared metric lengths of its edges.
bool smooth_vertex_metric(BDSMesh& mesh, std::size_t v, const SizeField& sf);

}  // namespace tessara::meshadapt
