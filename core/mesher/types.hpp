// The core description of one face to mesh and of its meshed result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "core/size_field.hpp"
#include "core/types.hpp"

namespace tessara::mesher {

struct EdgeInput {
    std::uint64_t edge_id = 0;
    std::vector<Uv> uv_points;  // in the edge's own direction
    bool reversed = false;      // the wire walks the polyline last to first
};

struct MeshMode {
    struct Coarse {};
    struct Fine {
        double target_edge_length = 1.0;
    };
    struct Adaptive {
        // Owned through a pointer so a mode stays small; copying a mode copies the field.
        std::shared_ptr<const SizeField> size_field;
    };
    std::variant<Coarse, Fine, Adaptive> value = Coarse{};
};

struct FaceInput {
    std::uint64_t face_id = 0;
    std::vector<EdgeInput> boundary_edges;      // outer wire, in traversal order
    std::vector<std::vector<EdgeInput>> holes;  // inner wires
    bool is_planar = true;
    MeshMode mode;
};

struct FaceOutput {
    std::vector<Uv> interior_uv_vertices;  // vertices added beyond the wire points
    std::vector<Tri> triangles;            // counter-clockwise in UV
    std::uint64_t face_id = 0;
    std::size_t num_boundary_vertices = 0;  // wire points come first in the numbering
};

}  // namespace tessara::mesher
