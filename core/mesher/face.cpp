// Face driver: validation, wire collection (edges joined end to start within
// 1e-12, closing point dropped), assembly of the triangulation input and
// packaging of the result. Keeps no state; safe on many threads at once.
#include "core/mesher/face.hpp"

#include <cmath>
#include <string>

#include "core/cdt/triangulate.hpp"
#include "core/error.hpp"

namespace tessara::mesher::face {

namespace {

// Tolerance of the wire collection: end points closer than this in both
// coordinates are one point.
constexpr double SAME_POINT = 1e-12;

bool same(Uv a, Uv b) {
    return std::fabs(a.u - b.u) < SAME_POINT && std::fabs(a.v - b.v) < SAME_POINT;
}

void validate(const FaceInput& input) {
    if (input.boundary_edges.empty()) {
        throw MesherError::invalid_input("boundary_edges must not be empty");
    }
    for (std::size_t i = 0; i < input.boundary_edges.size(); ++i) {
        const std::size_t n = input.boundary_edges[i].uv_points.size();
        if (n < 2) {
            throw MesherError::invalid_input("boundary_edges[" + std::to_string(i) +
                                             "] must have at least 2 uv_points, got " +
                                             std::to_string(n));
        }
    }
    for (std::size_t h = 0; h < input.holes.size(); ++h) {
        for (std::size_t i = 0; i < input.holes[h].size(); ++i) {
            const std::size_t n = input.holes[h][i].uv_points.size();
            if (n < 2) {
                throw MesherError::invalid_input("holes[" + std::to_string(h) + "][" +
                                                 std::to_string(i) +
                                                 "] must have at least 2 uv_points, got " +
                                                 std::to_string(n));
            }
        }
    }
    if (const auto* fine = std::get_if<MeshMode::Fine>(&input.mode.value)) {
        if (!(fine->target_edge_length > 0)) {
            throw MesherError::invalid_input("target_edge_length must be positive, got " +
                                             format_number(fine->target_edge_length));
        }
    }
}

// A target size of 0 would make the split pass halve edges without end, and
// a negative or NaN one makes no sense; such fields are refused up front,
// together with grids too short to read.
void validate_size_field(const SizeField& field) {
    field.validate();
    const std::size_t n = field.nu * field.nv;
    for (std::size_t k = 0; k < n; ++k) {
        if (!(field.target_h[k] > 0)) {
            throw MesherError::invalid_input("size_field target_h[" + std::to_string(k) +
                                             "] must be positive, got " +
                                             format_number(field.target_h[k]));
        }
    }
}

}  // namespace

WireVertices collect_wire_vertices(const std::vector<EdgeInput>& wire) {
    WireVertices out;
    for (const EdgeInput& edge : wire) {
        const auto& pts = edge.uv_points;
        const std::size_t n = pts.size();
        for (std::size_t k = 0; k < n; ++k) {
            const Uv p = edge.reversed ? pts[n - 1 - k] : pts[k];
            if (k == 0 && !out.points.empty() && same(out.points.back(), p)) continue;
            out.points.push_back(p);
        }
    }
    if (out.points.size() >= 2 && same(out.points.back(), out.points.front())) {
        out.points.pop_back();
    }
    const std::size_t n = out.points.size();
    out.segments.reserve(n);
    for (std::size_t k = 0; k < n; ++k) out.segments.emplace_back(k, k + 1 == n ? 0 : k + 1);
    out.segment_count = n;
    return out;
}

FaceOutput mesh_face(const FaceInput& input) {
    validate(input);

    cdt::CDTInput cdt_input;
    if (const auto* fine = std::get_if<MeshMode::Fine>(&input.mode.value)) {
        cdt_input.target_edge_length = fine->target_edge_length;
        cdt_input.min_angle = 20.0;
    } else if (const auto* adaptive = std::get_if<MeshMode::Adaptive>(&input.mode.value)) {
        cdt_input.size_field =
            adaptive->size_field ? *adaptive->size_field : SizeField::unit_default();
        validate_size_field(*cdt_input.size_field);
        cdt_input.min_angle = 20.0;
    }

    const auto append_wire = [&](const std::vector<EdgeInput>& edges) {
        WireVertices wire = collect_wire_vertices(edges);
        const std::size_t p = cdt_input.vertices.size();
        const std::size_t s = cdt_input.segments.size();
        for (const auto& [a, b] : wire.segments) cdt_input.segments.emplace_back(a + p, b + p);
        cdt_input.vertices.insert(cdt_input.vertices.end(), wire.points.begin(), wire.points.end());
        cdt_input.loop_ranges.emplace_back(s, s + wire.segment_count);
    };
    append_wire(input.boundary_edges);
    for (const auto& hole : input.holes) append_wire(hole);

    cdt::CDTOutput result = cdt::triangulate(cdt_input);

    FaceOutput out;
    out.face_id = input.face_id;
    out.num_boundary_vertices = result.num_boundary_vertices;
    if (result.vertices.size() > result.num_boundary_vertices) {
        out.interior_uv_vertices.assign(
            result.vertices.begin() + static_cast<std::ptrdiff_t>(result.num_boundary_vertices),
            result.vertices.end());
    }
    out.triangles = std::move(result.triangles);
    return out;
}

}  // namespace tessara::mesher::face
