// Face driver: validation, wire collection (edges joined end to start within
// 1e-12, closing point dropped), assembly of the triangulation input and
// packaging of the result. Keeps no state; safe on many threads at once.
#include "core/mesher/face.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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

// Shoelace area of the face: outer loop less its holes, in UV.
double face_area(const cdt::CDTInput& in) {
    double outer = 0.0, holes = 0.0;
    for (std::size_t r = 0; r < in.loop_ranges.size(); ++r) {
        const auto [first, end] = in.loop_ranges[r];
        double s = 0.0;
        for (std::size_t j = first; j < end && j < in.segments.size(); ++j) {
            const Uv a = in.vertices[in.segments[j].first], b = in.vertices[in.segments[j].second];
            s += a.u * b.v - b.u * a.v;
        }
        (r == 0 ? outer : holes) += std::fabs(0.5 * s);
    }
    const double area = outer - holes;
    return area > 0 ? area : outer;
}

std::string estimate_text(double n) {
    return std::isfinite(n) ? format_number(std::round(n)) : "an unbounded number of";
}

// Triangles the request implies; refuses it beyond the limit.
void check_request_size(const cdt::CDTInput& in) {
    constexpr double EQUILATERAL = 0.4330127018922193;  // sqrt(3) / 4
    if (in.vertices.size() < 3) return;
    const double area = face_area(in);
    if (!(area > 0)) return;
    if (in.target_edge_length) {
        const double t = *in.target_edge_length;
        const double n = area / (EQUILATERAL * t * t);
        if (!(n <= MAX_ESTIMATED_TRIANGLES)) {
            throw MesherError::invalid_input("target_edge_length " + format_number(t) + " asks for about " +
                                             estimate_text(n) + " triangles on this face; at most " +
                                             format_number(MAX_ESTIMATED_TRIANGLES) + " are meshed");
        }
        return;
    }
    if (!in.size_field) return;
    // Mean triangle density over a lattice on the face's box, times its area.
    const SizeField& f = *in.size_field;
    double u_lo = in.vertices[0].u, u_hi = u_lo, v_lo = in.vertices[0].v, v_hi = v_lo;
    for (const Uv& p : in.vertices) {
        u_lo = std::min(u_lo, p.u);
        u_hi = std::max(u_hi, p.u);
        v_lo = std::min(v_lo, p.v);
        v_hi = std::max(v_hi, p.v);
    }
    constexpr int K = 16;
    double sum = 0.0, h_min = std::numeric_limits<double>::infinity();
    for (int i = 0; i < K; ++i) {
        for (int j = 0; j < K; ++j) {
            const double u = u_lo + (u_hi - u_lo) * (i + 0.5) / K;
            const double v = v_lo + (v_hi - v_lo) * (j + 0.5) / K;
            const double e = f.interp(f.metric_e, u, v), g = f.interp(f.metric_g, u, v);
            const double ff = f.interp(f.metric_f, u, v), h = f.interp(f.target_h, u, v);
            const double det = e * g - ff * ff;
            if (det > 0) sum += std::sqrt(det) / (EQUILATERAL * h * h);
        }
    }
    for (std::size_t k = 0; k < f.nu * f.nv && k < f.target_h.size(); ++k) h_min = std::min(h_min, f.target_h[k]);
    const double n = area * sum / (K * K);
    if (!(n <= MAX_ESTIMATED_TRIANGLES)) {
        throw MesherError::invalid_input("size_field target_h (down to " + format_number(h_min) +
                                         ") asks for about " + estimate_text(n) +
                                         " triangles on this face; at most " +
                                         format_number(MAX_ESTIMATED_TRIANGLES) + " are meshed");
    }
}

}  // namespace

WireVertices collect_wire_vertices(const std::vector<EdgeInput>& wire) {
    WireVertices out;
    std::size_t total = 0;
    for (const EdgeInput& edge : wire) total += edge.uv_points.size();
    out.points.reserve(total);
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
    std::size_t points = 0;
    for (const auto& e : input.boundary_edges) points += e.uv_points.size();
    for (const auto& hole : input.holes) {
        for (const auto& e : hole) points += e.uv_points.size();
    }
    cdt_input.vertices.reserve(points);
    cdt_input.segments.reserve(points);
    cdt_input.loop_ranges.reserve(1 + input.holes.size());
    append_wire(input.boundary_edges);
    for (const auto& hole : input.holes) append_wire(hole);
    check_request_size(cdt_input);

    cdt::CDTOutput result = cdt::triangulate(cdt_input);

    FaceOutput out;
    out.face_id = input.face_id;
    out.num_boundary_vertices = result.num_boundary_vertices;
    // Collapses leave the vertices they merged away listed but unused; the
    // result lists only the interior vertices its triangles use, in
    // creation order, renumbered after the wire points.
    const std::size_t nb = result.num_boundary_vertices;
    // Wire points keep their numbers, so every entry is looked up alike:
    // boundary and interior corners come mixed in every triangle, and a
    // branch on which one it is would be a guess each time.
    const std::size_t n = result.vertices.size();
    std::vector<std::size_t> index(n);
    for (std::size_t v = 0; v < n; ++v) index[v] = v < nb ? v : NONE;
    for (const Tri& t : result.triangles) {
        for (std::size_t v : t) {
            if (v < n) index[v] = v < nb ? v : 0;
        }
    }
    out.interior_uv_vertices.reserve(n > nb ? n - nb : 0);
    for (std::size_t v = nb; v < n; ++v) {
        if (index[v] == NONE) continue;
        index[v] = nb + out.interior_uv_vertices.size();
        out.interior_uv_vertices.push_back(result.vertices[v]);
    }
    out.triangles = std::move(result.triangles);
    for (Tri& t : out.triangles) {
        for (std::size_t& v : t) {
            if (v < n) v = index[v];
        }
    }
    return out;
}

}  // namespace tessara::mesher::face
