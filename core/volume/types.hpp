// Records of the volume mesher: the closed boundary it fills and its result.
#pragma once

#include <cstddef>
#include <vector>

#include "core/types.hpp"

namespace tessara::volume {

struct VolumeInput {
    std::vector<Vec3> boundary_vertices;
    std::vector<Tri> boundary_triangles;  // winding not relied on
    double target_edge_length = 0.0;
};

struct BoundaryRecoveryStats {
    std::size_t edges_recovered = 0;  // always 0: edges are not recovered on their own
    std::size_t faces_recovered = 0;
    std::size_t edges_failed = 0;  // always 0
    std::size_t faces_failed = 0;
    friend bool operator==(const BoundaryRecoveryStats&, const BoundaryRecoveryStats&) = default;
};

struct VolumeOutput {
    // Lattice points, then points boundary recovery added inside, then
    // vertices appended by edge splits and by sliver removal; index n_b + k.
    // Only the lattice points keep their generated positions: points added
    // inside may have been moved to mend slivers.
    std::vector<Vec3> interior_vertices;
    std::vector<Tet> tetrahedra;
    BoundaryRecoveryStats boundary_recovery_stats;
};

}  // namespace tessara::volume
