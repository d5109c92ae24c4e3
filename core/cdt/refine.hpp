// Refinement and clean-up passes of a face triangulation in UV space.
//
// - `refine`: Delaunay refinement by circumcentre insertion (after Ruppert,
//   "A Delaunay Refinement Algorithm for Quality 2-Dimensional Mesh
//   Generation", 1995), one point at a time, worst triangle first by the ratio
//   longest edge / wanted size; with a size field the circumcentre is taken in
//   the metric. Capped at 50000 insertions; no encroachment handling, so
//   boundary segments are only split when a circumcentre lands on them.
// - `smooth`: Laplacian smoothing of inserted vertices on the live
//   triangulation; vertices on constraint edges stay, and a move that would
//   turn a triangle or make a sliver is withheld for that iteration.
// - `swap_edges` / `swap_for_valence`: edge flips on the exported triangles
//   for shape quality and for valence (6 inside, 4 on the wire).
// - `split_long_edges` / `collapse_short_edges`: bring edge lengths into
//   [0.7, 1.4] t (or [0.3, 1.2] h in the metric) by midpoint splits and
//   half-edge collapses of interior edges.
// Valence flips, collapses and smoothing may not create a triangle of shape
// quality below 0.1 that is worse than the worst one they replace.
// All plain double arithmetic except where the live engine is involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/cdt/triangulation.hpp"
#include "core/cdt/types.hpp"
#include "core/size_field.hpp"
#include "core/types.hpp"

namespace tessara::cdt::refine {

// Undirected edges of a triangle list in ascending (smaller, larger) key
// order; each edge lists its triangles in ascending index order. Built in
// linear time by bucketing on the smaller end point.
struct EdgeMap {
    struct Entry {
        std::size_t other;  // the larger end point
        std::size_t tri;
    };
    std::vector<std::size_t> start;  // per smaller end point, into entries
    std::vector<Entry> entries;

    // Calls f(a, b, tris, count) for each edge a < b in key order.
    template <class F>
    void for_each_edge(F&& f) const {
        for (std::size_t a = 0; a + 1 < start.size(); ++a) {
            std::size_t i = start[a];
            const std::size_t end = start[a + 1];
            while (i < end) {
                std::size_t j = i + 1;
                while (j < end && entries[j].other == entries[i].other) ++j;
                f(a, entries[i].other, &entries[i], j - i);
                i = j;
            }
        }
    }
};

// Triangles with an index at or above `num_vertices` (such as the deleted
// marker) are left out.
EdgeMap build_edge_map(const std::vector<Tri>& triangles, std::size_t num_vertices);

// Metric length of p-q (metric at the midpoint, 0 when the form is not
// positive); Euclidean length without a field.
double edge_length(const SizeField* field, Uv p, Uv q);

// 4 sqrt(3) area / sum of squared edge lengths (Heron on metric lengths with a
// field); 1 for equilateral, 0 when degenerate.
double triangle_quality_metric(const SizeField* field, Uv p0, Uv p1, Uv p2);

// Seams are honoured only when given and non-empty. A valence flip is refused
// when the worse of its two new triangles would score below 0.1 and below the
// worse of the two it replaces (quality in the field's metric when given).
void swap_edges(CDTOutput& mesh, const SizeField* field, const SeamSet* seams);
void swap_for_valence(CDTOutput& mesh, const SeamSet* seams, const SizeField* field = nullptr);

// `iterations` Jacobi sweeps moving each free vertex halfway to the mean of
// its neighbours. Fixed: input points and every vertex on a constraint edge.
// A move is withheld for the iteration when it would turn a triangle, or drop
// the vertex's worst triangle (UV quality) below 0.1 and below its worst
// before the move.
void smooth(CDT& cdt, unsigned iterations);

struct RefineStats {
    std::size_t insertions = 0;  // insert calls made
    bool hit_limit = false;      // stopped by the insertion cap
};

inline constexpr std::size_t MAX_INSERTIONS = 50000;

// Circumcentre refinement of the live triangulation (see file comment).
// Worst-first through a priority queue keyed by (ratio, face slot) that the
// engine's created/destroyed face lists keep current; a triangle whose point
// changes nothing for it is not picked again until it is replaced.
RefineStats refine(CDT& cdt, const CDTInput& input, std::size_t max_insertions = MAX_INSERTIONS);

// Splits the edge of largest ratio above 1.4 until none is left. Edges whose
// ratio is not finite (a size field with h = 0, NaN lengths) are never split,
// so the pass always ends.
void split_long_edges(CDTOutput& mesh, const SizeField* field, std::optional<double> target,
                      const SeamSet* seams);

// Collapses short interior edges (see file comment); never touches a vertex
// that is a wire point or lies on an edge with a single triangle, and never
// makes a triangle of quality below 0.1 that is worse than the worst one it
// replaces.
void collapse_short_edges(CDTOutput& mesh, const SizeField* field, std::optional<double> target);

}  // namespace tessara::cdt::refine
