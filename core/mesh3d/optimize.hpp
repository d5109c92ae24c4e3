// 3-D surface optimisation towards a per-vertex target edge length, and a
// collapse-only variant for periodic surfaces.
//
// optimize_mesh_3d runs passes of: longest-first edge splits (at most 20 per
// pass), shortest-first edge collapses, a few quality edge swaps (at most 5)
// and three Laplacian smoothing sweeps. Vertices below nb and vertices on
// open edges are never moved, split or collapsed.
//
// The shape is kept: the input triangles are the reference surface, and
// every split midpoint, collapse survivor and smoothed position is projected
// back onto it, so a closed shell does not shrink pass after pass. Sharp
// input edges (see surface_reference.hpp) are kept: their vertices move only
// along them, vertices where they meet never move, no swap crosses them and
// a collapse never pulls a feature vertex off its feature.
//
// Collapses keep per-vertex triangle sets current through merges (a
// union-find of merged vertices), so each candidate inspects only the
// triangles around its two endpoints: any triangle that could become a copy
// of a changed one holds the surviving vertex and is therefore in its set.
// A collapse is refused when it would change the topology (link condition,
// or an edge in more than two triangles), when a changed triangle would turn
// by more than 90 degrees against its state before the collapse, become a
// sliver or a duplicate, or (optimiser only) when a vertex below nb would
// lose its last triangle.
//
// Limits: the swap and smoothing tests compare normals with their own
// previous state, so a surface folded in the input stays folded.
#pragma once

#include <cstddef>
#include <vector>

#include "core/mesh3d/surface_reference.hpp"
#include "core/types.hpp"

namespace tessara::mesh3d {

struct Mesh3DOptInput {
    std::vector<Vec3> vertices;
    std::vector<Tri> triangles;
    std::vector<double> target_h;  // one per vertex
    std::size_t num_boundary_vertices = 0;
    std::size_t passes = 3;
    double collapse_ratio = 0.3;
};

struct CollapsePeriodicInput {
    std::vector<Vec3> vertices;
    std::vector<Tri> triangles;
    std::size_t passes = 3;
    double collapse_ratio = 0.7;
};

struct Mesh3DResult {
    std::vector<Vec3> vertices;
    std::vector<Tri> triangles;
};

// Throws IndexError for a triangle corner beyond the vertex list and
// MesherError (invalid input) when target_h and vertices differ in length.
Mesh3DResult optimize_mesh_3d(const Mesh3DOptInput& input);

// Throws IndexError for a triangle corner beyond the vertex list.
Mesh3DResult collapse_periodic_mesh_3d(const CollapsePeriodicInput& input);

// The phases of one optimiser pass, on the working lists V, T, H (H holds the
// target length of each vertex of V). Exposed for testing; the lists must be
// valid (every corner below V.size(), H.size() == V.size()). With `shape`
// (whose `kind` has one entry per vertex of V) they keep the reference
// surface and its features; without it they move vertices freely.

// Splits edges longer than 1.4 x their mean target at their midpoint, longest
// first, at most 20. Returns the number of splits.
std::size_t split_phase(std::vector<Vec3>& V, std::vector<Tri>& T, std::vector<double>& H,
                        std::size_t nb, ShapeConstraint* shape = nullptr);
// Collapses edges not longer than collapse_ratio x their mean target to their
// midpoint, shortest first, then rebuilds T (V and H keep dead vertices until
// compaction). Returns the number of collapses.
std::size_t collapse_phase(std::vector<Vec3>& V, std::vector<Tri>& T, std::vector<double>& H,
                           std::size_t nb, double collapse_ratio, ShapeConstraint* shape = nullptr);
// Removes vertices no triangle uses, keeping relative order (and the entries
// of H and K in step). Returns false (changing nothing) when T is empty.
bool compact(std::vector<Vec3>& V, std::vector<Tri>& T, std::vector<double>* H,
             std::vector<char>* K = nullptr);
// Flips at most 5 interior edges, one per iteration, where that raises the
// worse quality of the pair by more than 1 %. Returns the number of swaps.
std::size_t swap_phase(const std::vector<Vec3>& V, std::vector<Tri>& T,
                       const ShapeConstraint* shape = nullptr);
// Three Gauss-Seidel sweeps moving each free vertex to the centroid of its
// neighbours (with `shape`: of its crease neighbours for a crease vertex,
// then projected back onto the surface or crease; corners stay) unless one
// of its triangles would fold. Returns the number of moves.
std::size_t smooth_phase(std::vector<Vec3>& V, const std::vector<Tri>& T, std::size_t nb,
                         const ShapeConstraint* shape = nullptr);

}  // namespace tessara::mesh3d
