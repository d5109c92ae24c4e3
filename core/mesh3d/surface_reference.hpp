// The input surface of an optimiser call, kept as the reference every moved
// or inserted vertex is projected back onto, so repeated passes neither
// shrink a closed shell nor round its sharp edges.
//
// Closest-point queries run on a median-split box tree (nearest-first
// descent with pruning, O(log n) on well-spread inputs) over the input
// triangles (closest point on a triangle after Ericson, "Real-Time Collision
// Detection", 2005, 5.1.5) and over the crease segments.
//
// Sharp features: an interior edge whose two triangles' normals (taken in a
// consistent winding across the edge) differ by more than kCreaseAngleDeg is
// a crease edge. A vertex on exactly two crease edges that meet at more than
// 180 - kCreaseAngleDeg degrees is a crease vertex, free to slide along the
// creases only; a vertex on one or on three or more crease edges, on a sharp
// turn of a crease, or on an open or non-manifold edge is a corner and never
// moves. Limits: the threshold is fixed; a smooth surface tessellated so
// coarsely that neighbouring facets differ by more than it is treated as
// creased (its vertices then move less, never off the surface).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/closest_point.hpp"
#include "core/mesh3d/adjacency.hpp"
#include "core/types.hpp"

namespace tessara::mesh3d {

// Dihedral angle above which an input edge is a crease.
inline constexpr double kCreaseAngleDeg = 60.0;

// Feature rank of a vertex; a higher rank constrains it more.
enum VertexKind : char { kSurfaceVertex = 0, kCreaseVertex = 1, kCornerVertex = 2 };

// Median-split tree over axis-aligned boxes; leaves hold up to 4 items.
struct BoxTree {
    struct Node {
        Vec3 lo;
        Vec3 hi;
        std::size_t first = 0;  // leaf: first slot in `items`; inner: left child
        std::size_t count = 0;  // leaf: item count; 0 marks an inner node
        std::size_t right = 0;  // inner: right child
    };
    std::vector<Node> nodes;         // node 0 is the root (when not empty)
    std::vector<std::size_t> items;  // item ids, grouped by leaf
};

BoxTree build_box_tree(const std::vector<Vec3>& lo, const std::vector<Vec3>& hi);

// Squared distance from p to a box (0 inside).
inline double box_distance2(const BoxTree::Node& n, const Vec3& p) {
    const double dx = std::fmax(std::fmax(n.lo.x - p.x, p.x - n.hi.x), 0.0);
    const double dy = std::fmax(std::fmax(n.lo.y - p.y, p.y - n.hi.y), 0.0);
    const double dz = std::fmax(std::fmax(n.lo.z - p.z, p.z - n.hi.z), 0.0);
    return dx * dx + dy * dy + dz * dz;
}

// The item minimising `dist2(item)` (a squared distance never below the
// item's box distance); NONE for an empty tree. Ties keep the first found.
template <class Dist2>
std::size_t nearest_item(const BoxTree& tree, const Vec3& p, Dist2 dist2, double& best) {
    best = std::numeric_limits<double>::infinity();
    std::size_t best_item = NONE;
    if (tree.nodes.empty()) return best_item;
    std::size_t stack[128];
    std::size_t top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const BoxTree::Node& n = tree.nodes[stack[--top]];
        if (!(box_distance2(n, p) < best)) continue;
        if (n.count > 0) {
            for (std::size_t i = n.first; i < n.first + n.count; ++i) {
                const double d = dist2(tree.items[i]);
                if (d < best) {
                    best = d;
                    best_item = tree.items[i];
                }
            }
            continue;
        }
        const double dl = box_distance2(tree.nodes[n.first], p);
        const double dr = box_distance2(tree.nodes[n.right], p);
        // Nearer child last, so it is visited first.
        if (top + 2 > 128) continue;  // depth is logarithmic; never reached
        if (dl < dr) {
            stack[top++] = n.right;
            stack[top++] = n.first;
        } else {
            stack[top++] = n.first;
            stack[top++] = n.right;
        }
    }
    return best_item;
}

using tessara::closest_point_on_segment;
using tessara::closest_point_on_triangle;

struct SurfaceReference {
    std::vector<std::array<Vec3, 3>> triangles;  // non-degenerate-index input triangles
    std::vector<Vec3> unit_normals;              // per triangle, (0,0,0) when degenerate
    BoxTree triangle_tree;
    std::vector<std::array<Vec3, 2>> creases;    // crease edges
    BoxTree crease_tree;
    std::vector<char> vertex_kind;  // VertexKind per input vertex
};

SurfaceReference build_surface_reference(const std::vector<Vec3>& V, const std::vector<Tri>& T);

// Closest point of the reference surface (or of its creases) to p; `item`
// receives the triangle (or crease segment) index, NONE when there is none,
// in which case p itself is returned.
Vec3 project_to_surface(const SurfaceReference& ref, const Vec3& p, std::size_t* item = nullptr);
Vec3 project_to_crease(const SurfaceReference& ref, const Vec3& p);

// Cosine of the dihedral angle of edge `e` of `adj` over its two triangles,
// their normals taken in a consistent winding across the edge; 1 unless
// the edge has exactly two triangles with non-zero normals.
double edge_dihedral_cos(const std::vector<Vec3>& V, const std::vector<Tri>& T, const Adjacency& adj,
                         std::size_t e);

// Along a crease of the current mesh: both end points are crease vertices or
// corners and the edge still bends by more than half the crease threshold
// (an edge across a flat face between two crease vertices does not).
bool is_crease_edge(const std::vector<Vec3>& V, const std::vector<Tri>& T, const Adjacency& adj,
                    std::size_t e, const std::vector<char>& kind);

// The shape-keeping state of one optimiser call: the reference surface and
// the feature rank of every working vertex (kept in step with the vertex
// list through splits, collapses and compaction).
struct ShapeConstraint {
    SurfaceReference ref;
    std::vector<char> kind;
};

// Whether collapsing b onto a keeps the surface a manifold of the same
// topology. `around` holds the triangles around a and b with their corners
// already replaced by representatives (each once). Refused when the end
// points share a neighbour that is not an apex of a triangle on the edge
// (the link condition of Dey et al., "Topology preserving edge contraction",
// 1999), or when an edge at the survivor would end up in more than two
// triangles.
bool collapse_keeps_topology(std::size_t a, std::size_t b, const std::vector<Tri>& around);

}  // namespace tessara::mesh3d
