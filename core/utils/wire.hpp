// Joining the UV polylines of a face's boundary edges into one point loop.
#pragma once

#include <vector>

#include "core/types.hpp"

namespace tessara::utils {

// Concatenates the first min(edges, flags) polylines, each walked backward
// when its flag is set, dropping a polyline's first point when it repeats
// the last collected point and, for a closed wire, the final point equal
// to the first (both within 1e-12 per coordinate, strict).
std::vector<Uv> collect_wire_uv(const std::vector<std::vector<Uv>>& edges,
                                const std::vector<bool>& reversed);

}  // namespace tessara::utils
