// MeshAdapt driver: meshes one face in UV space by iterating sweeps of local
// modifications (split long edges, collapse short ones, flip for quality,
// smooth) against a metric size field, until a sweep changes nothing or the
// iteration limit is reached.
//
// The initial mesh is the constrained Delaunay triangulation of the face's
// single boundary loop (no holes), kept where a face's centroid is inside the
// loop by the even-odd rule (slivers along the loop by an exact side test).
// Every loop point is flagged a boundary vertex from the loop itself, not
// from the triangulation, and boundary edges are never split, so the result
// keeps every input point; long triangles along a coarse boundary remain.
//
// Cost per iteration: each sweep lists the interior edges of the live faces
// only (faces replaced earlier in the run are skipped, not rescanned), sorts
// them by precomputed ratio, and edits locally; so one iteration is
// O(E log E) for E live edges.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "bds.hpp"
#include "core/size_field.hpp"
#include "core/types.hpp"

namespace tessara::meshadapt {

// Bounds on one face's run, so that a degenerate request (target_h 0,
// negative or underflowing, max_iterations 2^64 - 1) ends instead of running
// until memory runs out. A run whose estimate (metric area of the initial
// triangulation over the area of an equilateral triangle of the target
// size) or whose live face count would pass kMaxMeshAdaptTriangles fails
// with MesherError::InvalidInput naming the estimate and the smallest
// target_h; iterations beyond kMaxMeshAdaptIterations are not run (a run
// that settles does so within a few dozen; one that keeps oscillating
// between splits and collapses would otherwise never stop).
inline constexpr std::size_t kMaxMeshAdaptTriangles = std::size_t{1} << 22;
inline constexpr std::size_t kMaxMeshAdaptIterations = 100;

struct MeshAdaptParams {
    std::size_t max_iterations = 10;
    double collapse_threshold = 0.7;  // ratio below which an edge is collapsed
    double split_threshold = 1.4;     // ratio above which an edge is split
};

struct StepResult {
    std::vector<Uv> vertices;
    std::vector<Tri> triangles;
    bool changed = false;
};

// Metric length of h over the target length at its midpoint; the largest
// finite double when the target is not above 1e-30.
double edge_length_ratio(const BDSMesh& mesh, const SizeField& sf, std::size_t h);

// CDT of the closed polygon, vertices in insertion order (coincident points
// share one), triangles counter-clockwise. Points the triangulation refuses
// (non-finite, or beyond its coordinate range) are left out of the loop.
UvMesh build_initial_cdt(const std::vector<Uv>& boundary);

// The initial mesh, compacted, without any iteration.
UvMesh meshadapt_init(const std::vector<Uv>& boundary, const SizeField& sf);

UvMesh mesh_face_meshadapt(const std::vector<Uv>& boundary, const SizeField& sf,
                           const MeshAdaptParams& params = {});

// One iteration: split, collapse, flip and smoothing sweeps. Returns whether
// a split, collapse or flip happened (smoothing does not count).
bool meshadapt_step(BDSMesh& mesh, const SizeField& sf, const MeshAdaptParams& params);

// One iteration on plain lists (params.max_iterations is not used). Throws
// std::invalid_argument "triangle vertex index out of bounds" for a bad index.
StepResult meshadapt_face_step(const std::vector<Uv>& vertices, const std::vector<Tri>& triangles,
                               const SizeField& sf, const MeshAdaptParams& params);

// mesh_face_meshadapt over every (polygon, field) pair on the process-wide
// pool; results in input order.
std::vector<UvMesh> mesh_faces_meshadapt_parallel(const std::vector<std::pair<std::vector<Uv>, SizeField>>& faces,
                                                  const MeshAdaptParams& params = {});

}  // namespace tessara::meshadapt
