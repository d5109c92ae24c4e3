// Incremental 2-D constrained Delaunay triangulation with exact predicates.
//
// Vertices are numbered 0, 1, 2, ... in insertion order. Faces live in slots
// that are reused after they die; a face handle is a slot index. Inner faces
// are the finite triangles (the unbounded outside excluded), listed counter-
// clockwise in ascending slot order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../types.hpp"

namespace tessara::delaunay2d {

using VertexHandle = std::uint32_t;
using FaceHandle = std::uint32_t;
inline constexpr FaceHandle NO_FACE = UINT32_MAX;

// Raised when a constraint cannot be added (it crosses an existing one, or a
// handle is invalid). The triangulation is left as it was before the call.
class ConstraintError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Triangulation {
public:
    // Coordinates with a larger magnitude are refused by `insert`; within it
    // the exact predicates cannot overflow or underflow.
    static constexpr double MAX_COORDINATE = 1e50;

    Triangulation();

    // Inserts p. Returns the new vertex, the existing one when p coincides
    // with it, or nothing when p is refused (non-finite, or magnitude above
    // MAX_COORDINATE). A point on a constraint edge splits the constraint.
    // `hint` is a face near p, or NO_FACE.
    std::optional<VertexHandle> insert(Uv p, FaceHandle hint = NO_FACE);

    // Faces created and destroyed by the last `insert` (empty if nothing
    // changed). Handles in `last_destroyed` may be reused in `last_created`.
    const std::vector<FaceHandle>& last_created() const;
    const std::vector<FaceHandle>& last_destroyed() const;

    // Whether the segment a-b could be made a constraint without crossing an
    // existing constraint edge. Constraints that run exactly through other
    // vertices are fine (they are split there).
    bool can_add_constraint(VertexHandle a, VertexHandle b) const;

    // Makes a-b a constraint edge, split at vertices it passes through.
    // Throws ConstraintError if it would cross a constraint; a == b is a no-op.
    void add_constraint(VertexHandle a, VertexHandle b);

    bool is_constraint(VertexHandle a, VertexHandle b) const;

    std::size_t num_vertices() const;
    Uv vertex(VertexHandle v) const;
    // Moves a vertex without any check; the caller keeps the mesh valid.
    void set_vertex(VertexHandle v, Uv p);

    // All inner faces, ascending slot order, each counter-clockwise.
    std::vector<std::array<VertexHandle, 3>> inner_faces() const;

    // Slot access for incremental users (refinement keeps a queue of faces).
    std::size_t face_slots() const;
    bool is_inner_face(FaceHandle f) const;  // live and finite
    std::array<VertexHandle, 3> face_vertices(FaceHandle f) const;

    // Verifies adjacency symmetry, orientation, constraint bookkeeping and the
    // constrained Delaunay property; returns an empty string when all hold.
    std::string check_invariants() const;

private:
    // Engine state: vertices, face slots with neighbours and constraint
    // flags, free-slot list, walk hint, last created/destroyed lists.
};

}  // namespace tessara::delaunay2d
