// Incidence structure and shape measure shared by the 3-D surface optimisers.
//
// `Adjacency` is rebuilt from a triangle list whenever the topology changes;
// it is stored in compressed (CSR) form: edges in ascending key order, each
// with its triangles in ascending index order, and per vertex the ascending
// set of triangles holding it. Ascending key order stands in for the
// unspecified order of a hash map, so every caller iterates deterministically.
// Building it is linear in the triangle count (bucketing by smaller endpoint).
#pragma once

#include <cmath>
#include <compare>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/types.hpp"

namespace tessara::mesh3d {

// A triangle names a vertex that does not exist. Derived from
// std::out_of_range so the Python layer raises it as IndexError.
class IndexError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// Throws IndexError "triangle T has vertex index I, but there are only N vertices"
// for the first triangle corner not below n.
void check_triangle_indices(std::size_t n, const std::vector<Tri>& triangles);

// Undirected edge: (smaller vertex index, larger vertex index).
struct EdgeKey {
    std::size_t a = 0;
    std::size_t b = 0;
    friend auto operator<=>(const EdgeKey&, const EdgeKey&) = default;
};

inline EdgeKey edge_key(std::size_t u, std::size_t v) {
    return u < v ? EdgeKey{u, v} : EdgeKey{v, u};
}

struct Adjacency {
    // Edge map: edge i is edge_keys[i]; its triangles are
    // edge_tri_ids[edge_offsets[i] .. edge_offsets[i + 1]), ascending (a
    // triangle that repeats a corner lists itself twice on that edge).
    std::vector<EdgeKey> edge_keys;
    std::vector<std::size_t> edge_offsets;
    std::vector<std::size_t> edge_tri_ids;
    // Vertex v's triangles are vert_tri_ids[vert_offsets[v] .. vert_offsets[v + 1]),
    // ascending and each once; one entry per vertex, used or not.
    std::vector<std::size_t> vert_offsets;
    std::vector<std::size_t> vert_tri_ids;
};

// Throws IndexError for a corner not below n.
Adjacency build_adjacency(std::size_t n, const std::vector<Tri>& triangles);

inline std::size_t edge_count(const Adjacency& adj) { return adj.edge_keys.size(); }

inline std::span<const std::size_t> edge_tris(const Adjacency& adj, std::size_t edge) {
    return {adj.edge_tri_ids.data() + adj.edge_offsets[edge],
            adj.edge_offsets[edge + 1] - adj.edge_offsets[edge]};
}

// Index of the edge with key `key`, or NONE.
std::size_t find_edge(const Adjacency& adj, EdgeKey key);

inline std::span<const std::size_t> vert_tris(const Adjacency& adj, std::size_t v) {
    return {adj.vert_tri_ids.data() + adj.vert_offsets[v],
            adj.vert_offsets[v + 1] - adj.vert_offsets[v]};
}

// Both endpoints of every edge with exactly one triangle, ascending.
std::vector<std::size_t> find_boundary_verts(const Adjacency& adj);
// The same as one flag per vertex.
std::vector<char> boundary_flags(const Adjacency& adj);

// 4*sqrt(3)*area / (sum of squared edge lengths), in [0, 1]; 0 when the sum
// is below 1e-30. Throws IndexError for a corner beyond `vertices`.
double tri_quality(const std::vector<Vec3>& vertices, const Tri& t);
// The same formula on three positions.
double tri_quality(const Vec3& pa, const Vec3& pb, const Vec3& pc);

inline Vec3 sub(const Vec3& p, const Vec3& q) { return {p.x - q.x, p.y - q.y, p.z - q.z}; }
inline Vec3 add(const Vec3& p, const Vec3& q) { return {p.x + q.x, p.y + q.y, p.z + q.z}; }
inline Vec3 scale(const Vec3& p, double s) { return {p.x * s, p.y * s, p.z * s}; }
inline double dot(const Vec3& p, const Vec3& q) { return p.x * q.x + p.y * q.y + p.z * q.z; }
inline Vec3 cross(const Vec3& p, const Vec3& q) {
    return {p.y * q.z - p.z * q.y, p.z * q.x - p.x * q.z, p.x * q.y - p.y * q.x};
}
inline double norm(const Vec3& p) { return std::sqrt(dot(p, p)); }
inline Vec3 midpoint(const Vec3& p, const Vec3& q) { return scale(add(p, q), 0.5); }

// Unnormalised normal of (p, q, r) in that winding; normals are only ever
// compared by the sign of their dot product.
inline Vec3 tri_normal(const Vec3& p, const Vec3& q, const Vec3& r) {
    return cross(sub(q, p), sub(r, p));
}
inline double distance(const Vec3& p, const Vec3& q) { return norm(sub(p, q)); }

// An edge (index into the adjacency's edge list) with its length.
struct EdgeLength {
    double length;
    std::size_t edge;
};

// Every edge with its length, shortest first; ties keep edge order and NaN
// lengths go last, so the order is a strict weak one even on bad input.
std::vector<EdgeLength> edges_by_length(const std::vector<Vec3>& V, const Adjacency& adj);

// Representative in a merged-into table (NONE = not merged): follows the
// entries to a surviving vertex, compressing the path on the way (the
// entries only ever point from a removed vertex to a survivor).
std::size_t find_representative(std::vector<std::size_t>& merged_into, std::size_t v);

// Per vertex, the triangles around it: the starting sets of the collapse
// passes, which merge them as vertices merge.
std::vector<std::vector<std::size_t>> vertex_triangle_sets(const Adjacency& adj, std::size_t n);

// The bookkeeping of an accepted collapse of b onto a: b merges into a, the
// triangles on the edge (`shared`) are removed, and a's triangle set becomes
// the live ones of `around` (the union of both sets).
void commit_collapse(std::size_t a, std::size_t b, const std::vector<std::size_t>& shared,
                     const std::vector<std::size_t>& around, std::vector<std::size_t>& merged_into,
                     std::vector<char>& removed, std::vector<std::vector<std::size_t>>& sets);

// The triangles not marked removed, with every corner replaced by its
// representative; triangles that a merge made degenerate are dropped.
std::vector<Tri> rebuild_merged(const std::vector<Tri>& tris, const std::vector<char>& removed,
                                std::vector<std::size_t>& merged_into);

}  // namespace tessara::mesh3d
