#include "core/cdt/triangulate.hpp"

#include <algorithm>
#include <cmath>

#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"
#include "core/cdt/triangulation.hpp"

namespace tessara::cdt {

namespace {

// The live triangulation is Delaunay in the plane it is given, and a size
// field's metric can stretch u against v by a large factor (a cylinder of
// radius r has E = r^2, G = 1): Delaunay triangles in UV are then thin on
// the surface, and neither refinement nor flips can make up for it. The face
// is therefore meshed with u scaled by the power of two nearest to the
// field's mean stretch sqrt(E / G); a power of two keeps every coordinate
// exact both ways, so wire points, the field's box and orientations are
// unchanged by the round trip. Returns the exponent (0: no scaling).
int stretch_exponent(const SizeField& field) {
    const std::size_t n = field.nu * field.nv;
    double e = 0.0, g = 0.0;
    for (std::size_t k = 0; k < n && k < field.metric_e.size() && k < field.metric_g.size(); ++k) {
        if (std::isfinite(field.metric_e[k]) && std::isfinite(field.metric_g[k])) {
            e += std::max(field.metric_e[k], 0.0);
            g += std::max(field.metric_g[k], 0.0);
        }
    }
    if (!(e > 0) || !(g > 0)) return 0;
    const double k = std::round(0.5 * std::log2(e / g));
    if (!std::isfinite(k)) return 0;
    return static_cast<int>(std::clamp(k, -60.0, 60.0));
}

CDTOutput run(const CDTInput& input) {
    CDT cdt(input);
    cdt.build(input);
    const SizeField* field = input.size_field ? &*input.size_field : nullptr;
    CDTOutput out;
    if (input.target_edge_length || input.min_angle || field) {
        refine::refine(cdt, input);
        // Smoothing only moves vertices: the export takes the same faces.
        const auto faces = cdt.triangulation.inner_faces();
        const std::vector<char> on_constraint = cdt.triangulation.constraint_vertices();
        refine::smooth(cdt, 5, field, faces, on_constraint);
        out = std::move(cdt).into_output(input, faces, on_constraint);
    } else {
        out = std::move(cdt).into_output(input);
    }

    if (field) {
        const SeamSet seams = out.seam_vertices(*field);
        refine::swap_edges_and_valence(out, field, &seams);
        const std::size_t unsplit = out.vertices.size();
        refine::split_long_edges(out, field, input.target_edge_length, &seams);
        // Bisection under a stretched metric can leave a half under 20
        // degrees where the triangles around were well above it; quality
        // flips over the split mesh mend that. Only a triangle at a split
        // point can be such a half.
        const bool mend = std::any_of(out.triangles.begin(), out.triangles.end(), [&](const Tri& t) {
            if (std::max({t[0], t[1], t[2]}) < unsplit || std::max({t[0], t[1], t[2]}) >= out.vertices.size()) {
                return false;
            }
            const auto& v = out.vertices;
            return refine::detail::sin2_smallest(field, v[t[0]], v[t[1]], v[t[2]]) < refine::detail::SIN2_20;
        });
        if (mend) refine::swap_edges(out, field, &seams);
        refine::collapse_short_edges(out, field, input.target_edge_length);
    } else {
        // "coarse" keeps the flips its output has always had.
        const bool refined = input.target_edge_length || input.min_angle;
        const auto rules = refined ? refine::FlipRules::Refined : refine::FlipRules::Coarse;
        std::optional<double> max_length;
        if (input.target_edge_length) max_length = 1.4 * *input.target_edge_length;
        refine::swap_edges_and_valence(out, nullptr, nullptr, rules, max_length);
        if (input.target_edge_length) {
            refine::split_long_edges(out, nullptr, input.target_edge_length, nullptr);
            refine::collapse_short_edges(out, nullptr, input.target_edge_length);
        }
    }
    out.sanitize();
    return out;
}

}  // namespace

CDTOutput triangulate(const CDTInput& input) {
    // One or two points bound no area; a one-point wire's segment (0, 0) is
    // no constraint. Skipping the engine keeps such faces free of errors.
    if (input.vertices.size() < 3) {
        CDTOutput out;
        out.vertices = input.vertices;
        out.num_boundary_vertices = input.vertices.size();
        return out;
    }
    const int k = input.size_field ? stretch_exponent(*input.size_field) : 0;
    if (k == 0) return run(input);

    // u' = 2^k u; E' = E / 4^k and F' = F / 2^k keep every metric length.
    CDTInput scaled = input;
    for (Uv& p : scaled.vertices) p.u = std::ldexp(p.u, k);
    SizeField& f = *scaled.size_field;
    f.u_min = std::ldexp(f.u_min, k);
    f.u_max = std::ldexp(f.u_max, k);
    for (double& e : f.metric_e) e = std::ldexp(e, -2 * k);
    for (double& x : f.metric_f) x = std::ldexp(x, -k);
    CDTOutput out = run(scaled);
    for (std::size_t i = 0; i < out.vertices.size(); ++i) {
        out.vertices[i] = i < input.vertices.size() ? input.vertices[i]
                                                    : Uv{std::ldexp(out.vertices[i].u, -k), out.vertices[i].v};
    }
    return out;
}

}  // namespace tessara::cdt
