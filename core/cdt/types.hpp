// Records of the face triangulation pipeline: what the face driver hands in
// (CDTInput) and the exported face triangulation the passes work on
// (CDTOutput), with its clean-up step and the seam-vertex query.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/size_field.hpp"
#include "core/types.hpp"

namespace tessara::cdt {

using IndexPair = std::pair<std::size_t, std::size_t>;

struct CDTInput {
    std::optional<double> target_edge_length;  // uniform target length in UV ("fine")
    std::optional<double> min_angle;           // degrees
    std::vector<Uv> vertices;                  // outer wire points, then each hole's
    std::vector<IndexPair> segments;           // closed loops of constraint segments
    std::vector<IndexPair> loop_ranges;        // half-open segment range per wire
    std::optional<SizeField> size_field;       // "adaptive"
};

// Wire points on the border of a size field's box. Sorted ascending; an empty
// set protects nothing.
struct SeamSet {
    std::vector<std::size_t> indices;

    bool contains(std::size_t v) const;
    bool empty() const { return indices.empty(); }
};

struct CDTOutput {
    std::vector<Uv> vertices;   // wire points first, then inserted vertices
    std::vector<Tri> triangles;  // counter-clockwise, inside the face
    std::size_t num_boundary_vertices = 0;

    // Drops triangles whose sorted vertex triple repeats an earlier one, then
    // thins every edge held by more than two triangles to the two largest (up
    // to 5 rounds). Vertices are never removed or renumbered.
    void sanitize();

    // Wire points (index < num_boundary_vertices) within 1e-6 of the box size
    // of any side of the field's box.
    SeamSet seam_vertices(const SizeField& field) const;
};

}  // namespace tessara::cdt
