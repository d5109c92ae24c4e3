// Face driver: validates a face, joins its wires into closed loops and runs
// the triangulation pipeline. A pure function; safe on many threads at once.
#pragma once

#include <utility>
#include <vector>

#include "core/mesher/types.hpp"

namespace tessara::mesher::face {

// The most triangles a face may ask for. Before meshing, "fine" and
// "adaptive" faces are estimated at their area over the area of an
// equilateral triangle of the wanted size (in the metric for "adaptive");
// a request beyond this limit (a target of 1e-300, a field whose target
// underflows) is refused with an error naming the parameter and the
// estimate, instead of running until memory runs out.
inline constexpr double MAX_ESTIMATED_TRIANGLES = 5e7;

// Throws MesherError (InvalidInput) for faces it cannot mesh, and for
// requests beyond MAX_ESTIMATED_TRIANGLES. The result lists only the interior
// vertices its triangles use (in creation order): vertices that the collapse
// pass merged away are left out and the triangles renumbered.
FaceOutput mesh_face(const FaceInput& input);

struct WireVertices {
    std::vector<Uv> points;
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    std::size_t segment_count = 0;
};

WireVertices collect_wire_vertices(const std::vector<EdgeInput>& wire);

}  // namespace tessara::mesher::face
