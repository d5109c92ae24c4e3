// Shared value types of the meshing kernel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tessara {

// A point of a face's parameter space.
struct Uv {
    double u = 0.0;
    double v = 0.0;
    friend bool operator==(const Uv&, const Uv&) = default;
};

// A 3-D point or vector.
struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    friend bool operator==(const Vec3&, const Vec3&) = default;
};

// Triangle / tetrahedron as vertex indices; triangles of face meshes are
// counter-clockwise in UV.
using Tri = std::array<std::size_t, 3>;
using Tet = std::array<std::size_t, 4>;

// Marks a missing index (twins, neighbour slots, the vertex at infinity, ...).
inline constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

}  // namespace tessara
