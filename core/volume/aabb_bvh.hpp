// Inside/outside classification against a closed triangulated boundary:
// a median-split bounding-volume hierarchy over the triangles, ray-crossing
// parity (Moller-Trumbore ray/triangle test, 1997) voted over three fixed
// rays, and the generalised winding number (solid angles after Van
// Oosterom & Strackee, 1983). None depends on the triangles' winding.
// Limits: parity answers for open boundaries too (no error); a point on the
// boundary is classified by the rays' other crossings only.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "core/types.hpp"

namespace tessara::volume {

using BoundaryTriangle = std::array<Vec3, 3>;

struct BvhNode {
    bool leaf = true;
    // Leaf: first triangle and count. Internal: left and right child nodes.
    std::size_t a = 0;
    std::size_t b = 0;
    Vec3 box_min;
    Vec3 box_max;
};

class TriangleBvh {
public:
    explicit TriangleBvh(std::vector<BoundaryTriangle> triangles);

    std::vector<BvhNode> nodes;  // node 0 is the root
    std::vector<BoundaryTriangle> triangles;  // reordered: leaves own ranges

    // Triangles hit by the ray origin + t * direction, t > 0 beyond rounding
    // (relative to the triangle's size).
    std::size_t ray_intersection_count(const Vec3& origin, const Vec3& direction) const;
    // True when some triangle lies strictly closer than sqrt(r2) to p.
    bool any_closer_than(const Vec3& p, double r2) const;
    // About +-1 inside, 0 outside (sign follows the winding); linear cost.
    double winding_number(const Vec3& p) const;

private:
    std::size_t build(std::size_t first, std::size_t count, const std::vector<Vec3>& centroids,
                      std::vector<std::size_t>& order);
};

// The boundary triangles of `tris` as corner positions; indices must be valid.
std::vector<BoundaryTriangle> boundary_triangles_of(const std::vector<Vec3>& vertices,
                                                    const std::vector<Tri>& tris);

// Three-ray majority vote: inside when at least two crossing counts are odd.
bool point_inside_boundary(const Vec3& p, const TriangleBvh& bvh);

// The tetrahedra whose centroid is inside, in input order. Above 10000
// tetrahedra the test runs on the process-wide pool (same result).
std::vector<Tet> filter_tets_inside_boundary(const std::vector<Tet>& tets,
                                             const std::vector<Vec3>& positions,
                                             const TriangleBvh& bvh);

// Centroid of a tetrahedron, summed in vertex order.
Vec3 tet_centroid(const Tet& t, const std::vector<Vec3>& positions);

// Strictly inside (exact orientations, all of one sign) either orientation.
bool point_in_tet(const Vec3& p, const Tet& t, const std::vector<Vec3>& positions);

}  // namespace tessara::volume
