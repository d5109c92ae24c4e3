// Half-edge triangle mesh over a face's UV parameter space, edited in place by
// the MeshAdapt local operations.
//
// Records live in flat lists addressed by index and are never removed during
// a run: a replaced face is flagged deleted (its half-edges lose their twins)
// and the replacement faces are appended, so indices stay stable while the
// operations work. Every face owns the three consecutive half-edges 3f, 3f+1,
// 3f+2. Only `to_triangles` compacts.
//
// Limits: the ring walks assume a manifold neighbourhood. Non-manifold or
// degenerate input is accepted and never makes a walk run away (walks are
// bounded by the half-edge count), but the rings it yields are then partial.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace tessara::meshadapt {

struct BDSVertex {
    std::size_t id = NONE;
    Uv uv;
    Vec3 xyz;
    double size = 1.0;
    std::size_t half_edge = NONE;  // a leaving half-edge, NONE when unused
    bool on_boundary = false;
    friend bool operator==(const BDSVertex&, const BDSVertex&) = default;
};

struct BDSHalfEdge {
    std::size_t id = NONE;
    std::size_t origin = NONE;
    std::size_t face = NONE;
    std::size_t twin = NONE;
    std::size_t next = NONE;
    std::size_t prev = NONE;
    friend bool operator==(const BDSHalfEdge&, const BDSHalfEdge&) = default;
};

struct BDSFace {
    std::size_t id = NONE;
    std::size_t half_edge = NONE;
    bool deleted = false;
    friend bool operator==(const BDSFace&, const BDSFace&) = default;
};

// Plain vertex and triangle lists, the form meshes travel in between calls.
struct UvMesh {
    std::vector<Uv> vertices;
    std::vector<Tri> triangles;
};

struct BDSMesh {
    std::vector<BDSVertex> vertices;
    std::vector<BDSHalfEdge> half_edges;
    std::vector<BDSFace> faces;

    friend bool operator==(const BDSMesh&, const BDSMesh&) = default;

    // Throws std::invalid_argument "triangle vertex index out of bounds" when
    // a triangle names a vertex index not below positions.size(). Orientation
    // is not looked at; repeated and degenerate triangles are accepted.
    static BDSMesh from_triangles(const std::vector<Uv>& positions, const std::vector<Tri>& triangles);

    // Live faces in index order, renumbering the vertices they use in
    // ascending old order.
    UvMesh to_triangles() const;

    std::size_t destination(std::size_t h) const { return half_edges[half_edges[h].next].origin; }

    // Half-edges leaving v: counter-clockwise from v's half_edge, then, if a
    // boundary stops the walk, clockwise from the start.
    std::vector<std::size_t> vertex_half_edges(std::size_t v) const;
    // Neighbouring vertices in the order of the same walk.
    std::vector<std::size_t> vertex_neighbors(std::size_t v) const;
    // Live faces around v in walk order, each once.
    std::vector<std::size_t> vertex_faces(std::size_t v) const;
    std::array<std::size_t, 3> face_vertices(std::size_t f) const;
};

// Verifies the structure: ids, three-cycles of next/prev owned by their face,
// symmetric and opposite twins between live faces only, boundary half-edges
// with both ends flagged on_boundary, each used vertex pointing at a live
// leaving half-edge whose ring walk reaches every live face around it, and
// (when `require_ccw`) strictly counter-clockwise live faces. Returns the
// first violation found, or an empty string.
std::string check_bds_mesh(const BDSMesh& mesh, bool require_ccw = true);

}  // namespace tessara::meshadapt
