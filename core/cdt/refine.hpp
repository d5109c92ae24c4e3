// Refinement and clean-up passes of a face triangulation in UV space, one
// source file per pass family:
//
// - refinement.cpp, `refine`: Delaunay refinement of the live triangulation,
//   worst triangle first by the ratio longest edge / wanted size. Size and
//   smallest angle are both measured in the size field's metric (at the
//   triangle's centroid) when one is given, and the circumcentre is taken in
//   that metric. Refinement aims at the split and collapse band: it refines
//   while an edge exceeds 1.3 times the wanted size (1.4, the split limit,
//   without a field) or an angle is under the minimum. The wire is kept: a
//   point that would land on a wire segment or inside a segment's diametral
//   circle is replaced by the apex of the equilateral triangle on that
//   segment, or dropped; a segment is split only
//   where the split pass's rule (longer than 1.4 times the wanted size) asks
//   for it, at its rounded midpoint, which replaces the segment's constraint
//   by the two halves even when rounding puts it a hair off the segment (on
//   the convex hull up to 4096 units in the last place beyond it, see
//   Triangulation::split_constraint). No point goes within a quarter of the
//   target (of the shortest wire segment of its conflict region when that is
//   shorter, down to a tenth of the target; half the wanted size in a
//   field's metric) of a vertex of that region, which ends refinement at
//   sharp wire corners and under a metric the UV-Delaunay engine cannot
//   follow. Capped at 50000 insertions; a face that needs
//   more is refined whole at a proportionally larger size, and the split
//   pass halves its edges down to the wanted size.
// - smoothing.cpp, `smooth`: Laplacian smoothing of inserted vertices on the
//   live triangulation; vertices on constraint edges stay.
// - flips.cpp, `swap_edges` / `swap_for_valence` (or both in one call,
//   sharing their edge map): edge flips on the exported triangles for shape
//   quality and for valence (6 inside, 4 on the wire).
// - split_collapse.cpp, `split_long_edges` / `collapse_short_edges`: bring
//   edge lengths into [0.7, 1.4] t (or [0.3, 1.2] h in the metric) by
//   midpoint splits and half-edge collapses of interior edges.
// - measures.cpp: edge map and smallest angle (metric edge length and shape
//   quality are inline below).
// Flips, collapses and smoothing never leave a triangle whose smallest angle
// (in the metric when a field is given) is under 20 degrees and under the
// worst angle of the triangles they replace. Geometry is plain double
// arithmetic except the orientation tests that guard the mesh's validity and
// everything the live engine does, which are exact.
#pragma once

#include <cmath>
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
// order; each edge lists its triangles in ascending index order. Built by
// bucketing on the smaller end point (linear time where degrees are bounded).
struct EdgeMap {
    // 32-bit fields: half the memory of the map, which the passes build
    // over the whole face. Lists with more than 2^32 vertices or triangles
    // are not built (build_edge_map returns an empty map).
    struct Entry {
        std::uint32_t other;  // the larger end point
        std::uint32_t tri;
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

// Writes each side of the triangles whose corners are all below `nv` as
// {larger end, triangle} to out[cursor[smaller end]++], each end point's
// sides in (larger end, triangle) order: the lists of the edge map, in
// linear time whatever the degrees.
void scatter_sides(const std::vector<Tri>& triangles, std::size_t nv, std::size_t* cursor, EdgeMap::Entry* out);
// The same with the sides per larger end point counted by the caller, in
// the walk where it counts its own lists: `larger` has nv + 1 entries,
// larger[v + 1] the number of sides whose larger end is v and larger[0] = 0.
// It is used up as the scratch of the first sort.
void scatter_sides_counted(const std::vector<Tri>& triangles, std::size_t nv, std::size_t* larger,
                           std::size_t* cursor, EdgeMap::Entry* out);

// Triangles with an index at or above `num_vertices` (such as the deleted
// marker) are left out.
EdgeMap build_edge_map(const std::vector<Tri>& triangles, std::size_t num_vertices);

// Metric length of p-q (metric at the midpoint, 0 when the form is not
// positive); Euclidean length without a field.
// Inline: the flip and collapse passes call both per edge and triangle.
inline double edge_length(const SizeField* field, Uv p, Uv q) {
    const double du = q.u - p.u, dv = q.v - p.v;
    if (field == nullptr) return std::sqrt(du * du + dv * dv);
    const Uv m{(p.u + q.u) / 2.0, (p.v + q.v) / 2.0};
    const double e = field->interp(field->metric_e, m.u, m.v);
    const double f = field->interp(field->metric_f, m.u, m.v);
    const double g = field->interp(field->metric_g, m.u, m.v);
    const double s = e * du * du + 2.0 * f * du * dv + g * dv * dv;
    return s > 0 ? std::sqrt(s) : 0.0;
}

// 4 sqrt(3) area / sum of squared edge lengths (Heron on metric lengths with a
// field); 1 for equilateral, 0 when degenerate.
inline double triangle_quality_metric(const SizeField* field, Uv p0, Uv p1, Uv p2) {
    const double a = edge_length(field, p0, p1);
    const double b = edge_length(field, p1, p2);
    const double c = edge_length(field, p2, p0);
    const double sum = a * a + b * b + c * c;
    if (sum < 1e-30) return 0.0;
    const double s = (a + b + c) / 2.0;
    double r = s * (s - a) * (s - b) * (s - c);
    if (r < 0) r = 0;
    return std::sqrt(r) * 6.928203230275509 / sum;
}

// The same without a field, from the cross product instead of Heron's
// formula: no square root. Equal up to rounding, so it ranks triangles as the
// metric form does; "coarse" keeps the metric form, whose roundings its output
// was made with.
inline double triangle_quality_uv(Uv p0, Uv p1, Uv p2) {
    const double ux = p1.u - p0.u, uy = p1.v - p0.v;
    const double vx = p2.u - p1.u, vy = p2.v - p1.v;
    const double wx = p0.u - p2.u, wy = p0.v - p2.v;
    const double sum = ux * ux + uy * uy + vx * vx + vy * vy + wx * wx + wy * wy;
    if (sum < 1e-30) return 0.0;
    // 4 sqrt(3) area = 2 sqrt(3) |u x w|.
    return std::fabs(ux * wy - uy * wx) * 3.4641016151377544 / sum;
}

// Smallest angle in radians, in the field's metric at the centroid (plain UV
// without a field).
double smallest_angle(const SizeField* field, Uv p0, Uv p1, Uv p2);

// Seams are honoured only when given and non-empty. A flip is refused when it
// breaks the 20 degree floor (see the file comment).
//
// `Coarse` keeps the rules the "coarse" mode's output was made with: a flip
// is taken only in the orientation where the lower-numbered triangle runs
// along the edge from its larger to its smaller end, quality flips have no
// angle floor, and a valence flip is refused only for a new triangle under
// shape quality 0.3 that is worse than the two it replaces.
enum class FlipRules { Refined, Coarse };
void swap_edges(CDTOutput& mesh, const SizeField* field, const SeamSet* seams,
                FlipRules rules = FlipRules::Refined);
void swap_for_valence(CDTOutput& mesh, const SeamSet* seams, const SizeField* field = nullptr,
                      FlipRules rules = FlipRules::Refined);
// swap_edges then swap_for_valence, the second on the edge map the first
// kept current. Without a field, `max_length` (when given) refuses valence
// flips whose new edge would be longer: the split pass would only bisect it
// again, and the collapse pass take out what that leaves too short.
void swap_edges_and_valence(CDTOutput& mesh, const SizeField* field, const SeamSet* seams,
                            FlipRules rules = FlipRules::Refined,
                            std::optional<double> max_length = std::nullopt);

// `iterations` Jacobi sweeps moving each free vertex halfway to the mean of
// its neighbours. Fixed: input points and every vertex on a constraint edge.
// A move is withheld for the iteration when it would turn a triangle, or
// break the 20 degree floor (angles in the field's metric when given).
void smooth(CDT& cdt, unsigned iterations, const SizeField* field = nullptr);
// The same given the triangulation's inner_faces() and constraint_vertices():
// moving vertices changes neither, so the export can take them afterwards.
void smooth(CDT& cdt, unsigned iterations, const SizeField* field,
            const std::vector<std::array<delaunay2d::VertexHandle, 3>>& faces, const std::vector<char>& on_constraint);

struct RefineStats {
    std::size_t insertions = 0;  // insert calls made
    bool hit_limit = false;      // stopped by the insertion cap
    // Refinement ran at this multiple of the wanted size: above 1 when the
    // face needs more points than the cap allows (the split pass then
    // brings the edges down).
    double size_factor = 1.0;
};

inline constexpr std::size_t MAX_INSERTIONS = 50000;

// Refinement of the live triangulation (see file comment). Worst-first
// through a priority queue keyed by (ratio, face slot) that the engine's
// created/destroyed face lists keep current; a face's point is worked out
// only when the face is popped, and a face whose point is refused is not
// picked again until it is replaced.
RefineStats refine(CDT& cdt, const CDTInput& input, std::size_t max_insertions = MAX_INSERTIONS);

// Splits the edge of largest ratio above 1.4 until none is left. Edges whose
// ratio is not finite (a size field with h = 0, NaN lengths) are never split,
// so the pass always ends. O(n log n) in the triangles made. The triangles
// come out listed as if each split replaced its triangles by halves appended
// at the end; past 65536 new vertices these are renumbered along a Hilbert
// curve and the triangles listed by their highest vertex instead, for the
// passes that follow.
void split_long_edges(CDTOutput& mesh, const SizeField* field, std::optional<double> target,
                      const SeamSet* seams);

// Collapses short interior edges (see file comment); never touches a vertex
// that is a wire point or lies on an edge with a single triangle, and keeps
// the 20 degree floor. Sweeps shortest edge first; a sweep after the first
// looks only at the edges around what the sweep before changed.
void collapse_short_edges(CDTOutput& mesh, const SizeField* field, std::optional<double> target);

}  // namespace tessara::cdt::refine
