#include "core/cdt/triangulate.hpp"

#include "core/cdt/refine.hpp"
#include "core/cdt/triangulation.hpp"

namespace tessara::cdt {

CDTOutput triangulate(const CDTInput& input) {
    // One or two points bound no area; a one-point wire's segment (0, 0) is
    // no constraint. Skipping the engine keeps such faces free of errors.
    if (input.vertices.size() < 3) {
        CDTOutput out;
        out.vertices = input.vertices;
        out.num_boundary_vertices = input.vertices.size();
        return out;
    }

    CDT cdt(input);
    cdt.build(input);
    const SizeField* field = input.size_field ? &*input.size_field : nullptr;
    if (input.target_edge_length || input.min_angle || field) {
        refine::refine(cdt, input);
        refine::smooth(cdt, 5, field);
    }
    CDTOutput out = std::move(cdt).into_output(input);

    if (field) {
        const SeamSet seams = out.seam_vertices(*field);
        refine::swap_edges(out, field, &seams);
        refine::swap_for_valence(out, &seams, field);
        refine::split_long_edges(out, field, input.target_edge_length, &seams);
        refine::collapse_short_edges(out, field, input.target_edge_length);
    } else {
        refine::swap_edges(out, nullptr, nullptr);
        refine::swap_for_valence(out, nullptr);
        if (input.target_edge_length) {
            refine::split_long_edges(out, nullptr, input.target_edge_length, nullptr);
            refine::collapse_short_edges(out, nullptr, input.target_edge_length);
        }
    }
    out.sanitize();
    return out;
}

}  // namespace tessara::cdt
