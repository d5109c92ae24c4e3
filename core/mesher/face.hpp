// Face driver: validates a face, joins its wires into closed loops and runs
// the triangulation pipeline. A pure function; safe on many threads at once.
#pragma once

#include <utility>
#include <vector>

#include "core/mesher/types.hpp"

namespace tessara::mesher::face {

// Throws MesherError (InvalidInput) for faces it cannot mesh.
FaceOutput mesh_face(const FaceInput& input);

struct WireVertices {
    std::vector<Uv> points;
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    std::size_t segment_count = 0;
};

WireVertices collect_wire_vertices(const std::vector<EdgeInput>& wire);

}  // namespace tessara::mesher::face
