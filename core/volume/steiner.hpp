// Interior points for boundary recovery: a point from which a closed
// polyhedral surface is seen from inside on every face (its kernel), so the
// cone from it over the faces tiles the enclosed region. The point is the
// centre of the largest ball inside all face half-spaces (the Chebyshev
// centre), a linear program in four unknowns solved by the dense simplex
// method (Dantzig) with Bland's rule; exact orientation then certifies it.
// Limits: each pivot costs the square of the face count (the callers' sides
// hold a few hundred faces at most); a kernel thinner than rounding allows
// is reported empty.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/types.hpp"

namespace tessara::volume {

// `faces` in the orientation of a tetrahedron's faces (the enclosed side is
// where orient_3d(f0, f1, f2, x) < 0). Returns the point farthest from every
// face plane (the centre of the largest ball inside all of their inner half
// spaces, computed in coordinates relative to the faces' extent) when exact
// orientation puts it strictly on the inner side of every face; none when the
// kernel is empty or too thin to hold a representable point.
// The point maximising the smallest signed distance to the face planes
// (positive on the inner side), and that distance in `depth`; when the
// kernel is empty the distance is negative and the faces the point sees from
// outside are the ones keeping it empty. None for fewer than four faces.
std::optional<Vec3> deepest_point(const std::vector<Vec3>& points,
                                  const std::vector<std::array<std::size_t, 3>>& faces, double* depth = nullptr);

std::optional<Vec3> kernel_point(const std::vector<Vec3>& points,
                                 const std::vector<std::array<std::size_t, 3>>& faces);

// Removes the points from index `first` on that no tetrahedron uses,
// renumbering the tetrahedra; the kept points keep their order.
void drop_unreferenced_points(std::vector<Vec3>& points, std::vector<Tet>& tets, std::size_t first);

}  // namespace tessara::volume
