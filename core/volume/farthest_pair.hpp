// The farthest pair of a point set, by branch and bound over a k-d tree of
// boxes, for the initial tetrahedron of the Delaunay construction.
// Equivalent to the all-pairs scan "first pair (i < j, lexicographic) with
// the strictly largest squared distance"; near-linear on spread-out inputs,
// quadratic at worst (points on a sphere around the tree's boxes).
#pragma once

#include <cstddef>
#include <vector>

#include "core/types.hpp"

namespace tessara::volume {

struct PointPair {
    std::size_t a = 0, b = 1;
    double dist2 = 0.0;  // 0 when every pair coincides (a, b are then 0, 1)
};

// Over the candidate points `ids` (ascending, at least two).
PointPair farthest_pair(const std::vector<Vec3>& points, const std::vector<std::size_t>& ids);

}  // namespace tessara::volume
