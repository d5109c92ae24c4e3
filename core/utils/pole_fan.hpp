// Meshing the strip between a parametric pole (a degenerate side of a
// face's UV rectangle) and the first row of boundary vertices: two rings at
// 33% and 67% of the way from the pole, reusing the row's u values so ring
// vertices line up with the row, closed by a fan at the pole.
// Limits: the rings are straight rows in UV; indices of the row are not
// checked against the vertex list.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "core/types.hpp"

namespace tessara::utils {

// Extends verts_uv and tris in place. A row of n >= 2 entries (u, vertex)
// adds 2n + 1 vertices and 5(n - 1) triangles, wound for a pole at the top
// (v_pole above the row) or reversed; n <= 1 adds only the pole vertex.
void add_multi_ring_pole_fan(std::vector<Uv>& verts_uv, std::vector<Tri>& tris,
                             const std::vector<std::pair<double, std::size_t>>& boundary_row,
                             double u0, double u1, double v_pole, double v_boundary,
                             bool pole_at_top);

}  // namespace tessara::utils
