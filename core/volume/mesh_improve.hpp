// Tetrahedral mesh improvement: long-edge bisection (edges above 1.4 h,
// longest first) and 2-3 face flips that raise the worse quality of the pair
// by more than 5 %, in passes with one adjacency rebuild per phase.
// An edge is split only when its whole ring of tetrahedra is known from the
// last rebuild and every child keeps its parent's orientation; a face is
// flipped only when neither tetrahedron changed since the rebuild. So the
// mesh stays conforming and positively oriented. Vertices are never moved;
// only the midpoints of boundary-surface edges are put onto a boundary
// triangle's plane. Limits: no smoothing, no edge removal, no 3-2 flips.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/types.hpp"
#include "core/volume/keys.hpp"

namespace tessara::volume {

// Vertex and face adjacency as of the last rebuild_adjacency, in flat
// arrays: vertex v's tetrahedra are vertex_tet_list[vertex_start[v] ..
// vertex_start[v + 1]), ascending; face f's tetrahedra are
// face_tet_list[faces[f].first .. + faces[f].count), ascending. `faces` is
// sorted by key for lookup; face_order lists them in first-seen order (the
// order phase B visits them).
struct TetMesh {
    struct FaceTets {
        FaceKey key;
        std::size_t first = 0, count = 0;
    };

    std::vector<Vec3> points;
    std::vector<Tet> tets;  // dead: all four indices NONE until compacted
    std::vector<std::size_t> vertex_start, vertex_tet_list;
    std::vector<FaceTets> faces;
    std::vector<std::size_t> face_tet_list;
    std::vector<std::size_t> face_order;
    std::size_t n_boundary = 0;

    void rebuild_adjacency();
    // The tetrahedra around vertex v (empty beyond the vertex count).
    std::span<const std::size_t> vertex_tets(std::size_t v) const;
    // The tetrahedra that have face `key` (empty when none).
    std::span<const std::size_t> face_tets(const FaceKey& key) const;
};

// Edge (u, v) split at vertex w.
struct EdgeSplit {
    std::size_t u = 0, v = 0, w = 0;
};

// Rewrites `points` (split vertices appended) and `tets`. Tetrahedron indices
// must be valid; tetrahedra are expected positively oriented. When
// `boundary_splits` is given it receives every split, in order (a boundary
// triangle on a split edge is then covered by its two halves).
void improve_mesh(std::vector<Vec3>& points, std::vector<Tet>& tets, std::size_t n_boundary,
                  const std::vector<Vec3>& boundary_vertices, const std::vector<Tri>& boundary_triangles,
                  std::size_t max_passes, double h, std::vector<EdgeSplit>* boundary_splits = nullptr);

}  // namespace tessara::volume
