// A 3-D triangle mesh as returned by the surface tools.
#pragma once

#include <vector>

#include "core/types.hpp"

namespace tessara::utils {

struct SurfaceMesh {
    std::vector<Vec3> vertices;
    std::vector<Tri> triangles;
};

}  // namespace tessara::utils
