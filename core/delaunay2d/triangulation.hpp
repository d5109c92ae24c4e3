// Incremental 2-D constrained Delaunay triangulation with exact predicates.
//
// Points are inserted one at a time (Lawson, "Software for C1 surface
// interpolation", 1977): the point splits the face or edge that contains it
// and edges that fail the in-circle test are flipped, never across a
// constraint. The outside of the convex hull is closed by ghost faces that
// share a vertex at infinity (Shewchuk, "Triangle", 1996), so points outside
// the hull need no special case. Point location is a stochastic visibility
// walk (Devillers, Pion, Teillaud, "Walking in a triangulation", 2002) from
// the caller's face hint or from the last inserted vertex; when recent walks
// grew long (input without spatial coherence) it starts instead from the
// nearest of about n^(1/3) sampled vertices (jump-and-walk, Muecke, Saias,
// Zhu 1996), about n^(1/3) steps per point.
// Constraints are recovered by flipping the edges they cross (Sloan, "A fast
// algorithm for generating constrained Delaunay triangulations", 1993), then
// the constrained Delaunay property is restored by Lawson flips.
//
// Until three vertices are not collinear the vertices are kept on their line
// without faces; the first point off the line builds the fan of faces.
//
// Vertices are numbered 0, 1, 2, ... in insertion order. Faces live in slots;
// a face handle is a slot index. Slots are never freed (no operation removes
// faces), but a slot's content changes when its face is split or flipped.
// Inner faces are the finite triangles (the ghost faces outside excluded),
// listed counter-clockwise in ascending slot order.
//
// Limits: coordinates must be 0 or of magnitude within the exact predicates'
// range [predicates::MIN_COORDINATE, MAX_COORDINATE]; vertex
// positions moved by `set_vertex` are trusted, and insertions or constraints
// after moves that fold the mesh are not guaranteed to keep it valid (they
// stay bounded in time and never touch memory out of range).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <map>
#include <string>
#include <utility>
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

    // Pre-allocates room for about n vertices and their faces.
    void reserve(std::size_t n);

    // Inserts p. Returns the new vertex, the existing one when p coincides
    // with it, or nothing when p is refused (a coordinate that is not finite,
    // or whose magnitude is above MAX_COORDINATE or non-zero and below
    // predicates::MIN_COORDINATE). A point on a constraint edge splits the
    // constraint. `hint` is a face near p, or NO_FACE (an invalid hint is
    // ignored).
    std::optional<VertexHandle> insert(Uv p, FaceHandle hint = NO_FACE);

    // Inner faces created and destroyed by the last `insert` or
    // `add_constraint` (empty if nothing changed), each list ascending.
    // Handles in `last_destroyed` may be reused in `last_created`.
    const std::vector<FaceHandle>& last_created() const;
    const std::vector<FaceHandle>& last_destroyed() const;

    // Gives vertex v the handle to[v], `to` being a permutation of all the
    // handles. Callers that insert in a spatial order but hand out their own
    // numbering use it. Returns false, changing nothing, when `to` is not
    // such a permutation or the vertices still lie on one line.
    bool renumber(const std::vector<VertexHandle>& to);

    // Whether the segment a-b could be made a constraint without crossing an
    // existing constraint edge. Constraints that run exactly through other
    // vertices are fine (they are split there).
    bool can_add_constraint(VertexHandle a, VertexHandle b) const;

    // Makes a-b a constraint edge, split at vertices it passes through.
    // Throws ConstraintError if it would cross a constraint or a handle is
    // out of range; a == b is a no-op.
    void add_constraint(VertexHandle a, VertexHandle b);

    // Whether a-b is an edge and a constraint (false for invalid handles).
    bool is_constraint(VertexHandle a, VertexHandle b) const;

    // Splits the constraint edge a-b at p, a point within rounding of the
    // segment (its rounded midpoint, say) that need not lie on it exactly:
    // p becomes a vertex, the constraints a-p and p-b replace a-b, and the
    // Delaunay flips remove the edge a-b unless p lies on it. On a hull edge
    // p is first moved outwards, by at most 4096 units in the last place,
    // onto the edge or beyond it where it sees no other hull edge (the
    // middle of the room there): otherwise an edge would stay on the hull
    // under a face of no width outside the constraints. `vertex` of the
    // result tells where it went. Returns the new vertex, or nothing and
    // changes nothing when a-b is no constraint edge, p is refused as by
    // `insert`, there is no such room, or p lies neither on a-b nor
    // strictly inside one of its two faces.
    std::optional<VertexHandle> split_constraint(VertexHandle a, VertexHandle b, Uv p);


    // Per vertex, whether it ends a constraint edge of an inner face; one
    // pass over the faces instead of a query per edge. All false while the
    // vertices lie on one line.
    std::vector<char> constraint_vertices() const;

    std::size_t num_vertices() const;
    // Throws std::out_of_range for an invalid handle.
    Uv vertex(VertexHandle v) const {
        if (v >= pts_.size()) vertex_out_of_range(v);
        return {pts_[v][0], pts_[v][1]};
    }
    // Moves a vertex without touching the connectivity; the caller keeps the
    // mesh valid. Throws std::out_of_range for an invalid handle and
    // std::invalid_argument for a non-finite or too large coordinate; a
    // non-zero magnitude below predicates::MIN_COORDINATE becomes 0.
    void set_vertex(VertexHandle v, Uv p);

    // The vertices on the border of the convex hull, counter-clockwise, those
    // inside its edges included; empty while the vertices lie on one line.
    std::vector<VertexHandle> hull_vertices() const;

    // All inner faces, ascending slot order, each counter-clockwise.
    std::vector<std::array<VertexHandle, 3>> inner_faces() const;

    // Slot access for incremental users (refinement keeps a queue of faces).
    // An inner face that holds p (inside or on its border), found by a walk
    // from `hint`; NO_FACE when p lies outside the hull, is not finite, or
    // there are no faces yet.
    FaceHandle locate_face(Uv p, FaceHandle hint = NO_FACE) const;

    // What inserting p would change, without inserting it: the inner face
    // holding p (walk from `hint`), whether p is a vertex already or lies on
    // a constraint edge, the constraint edges that bound p's conflict region
    // (the faces whose circumcircle holds p, reached without crossing a
    // constraint) and the vertices of that region, each once, in the order
    // the walk meets them. Refinement uses it to keep points away from the
    // wire before they are inserted. Returns false when p is not finite,
    // outside the hull or the walk fails.
    struct Preview {
        FaceHandle face = NO_FACE;
        bool on_vertex = false;
        bool on_constraint = false;
        std::vector<std::pair<VertexHandle, VertexHandle>> constraints;
        std::vector<VertexHandle> vertices;
    };
    bool preview(Uv p, FaceHandle hint, Preview& out) const;

    // Inserts p, the point of the last `preview` (with no edit since), by
    // replacing that preview's conflict region with the fan of faces from p
    // to the region's border (Bowyer, "Computing Dirichlet tessellations",
    // 1981; Watson 1981): the region is known already, so the walk and the
    // in-circle tests of Lawson's flips are spared. Whenever the region
    // cannot be used as it stands (another point, an edit since, a
    // constraint inside it, a border that is not one simple cycle seen
    // counter-clockwise from p) this is `insert`.
    std::optional<VertexHandle> insert_previewed(Uv p);

    std::size_t face_slots() const;
    bool is_inner_face(FaceHandle f) const {  // live and finite
        if (f >= faces_.size()) return false;
        const Face& F = faces_[f];
        return F.v[0] != GHOST && F.v[1] != GHOST && F.v[2] != GHOST;
    }
    // Counter-clockwise; throws std::out_of_range unless is_inner_face(f).
    std::array<VertexHandle, 3> face_vertices(FaceHandle f) const {
        if (!is_inner_face(f)) face_not_inner(f);
        return faces_[f].v;
    }

    // Verifies adjacency symmetry, orientation, constraint bookkeeping and the
    // constrained Delaunay property; returns an empty string when all hold.
    std::string check_invariants() const;

private:
    // The throws of the inline accessors, kept out of line.
    [[noreturn]] static void vertex_out_of_range(VertexHandle v);
    [[noreturn]] static void face_not_inner(FaceHandle f);

    // The vertex at infinity shared by all ghost faces.
    static constexpr VertexHandle GHOST = UINT32_MAX;

    struct Face {
        std::array<VertexHandle, 3> v;  // counter-clockwise, GHOST at most once
        std::array<FaceHandle, 3> n;    // n[i] lies across the edge opposite v[i]
        std::uint8_t cons = 0;          // bit i: the edge opposite v[i] is a constraint
    };
    // The corner of f that is the ghost vertex, -1 for an inner face.
    static int ghost_slot(const Face& f) {
        return f.v[0] == GHOST ? 0 : (f.v[1] == GHOST ? 1 : (f.v[2] == GHOST ? 2 : -1));
    }

    enum class Where { Inside, OnEdge, OnVertex, Outside, Failed };
    struct Location {
        Where where = Where::Failed;
        FaceHandle f = NO_FACE;
        int i = 0;  // OnEdge: the edge opposite v[i]; OnVertex: the vertex v[i]
    };

    // One straight run of a constraint between two vertices with no vertex
    // strictly inside it, and the edges it crosses (left end, right end).
    struct Piece {
        VertexHandle s = 0;
        VertexHandle t = 0;
        std::vector<std::pair<VertexHandle, VertexHandle>> crossed;
    };

    const double* pt(VertexHandle v) const { return pts_[v].data(); }
    double orient(VertexHandle a, VertexHandle b, VertexHandle c) const;
    double orient(VertexHandle a, VertexHandle b, const double* p) const;
    bool strictly_between(VertexHandle a, VertexHandle b, const double* p) const;

    Location locate(const double* p, FaceHandle start) const;
    FaceHandle walk_start(const double* p) const;
    Location locate_by_scan(const double* p) const;
    Location classify(FaceHandle f, const double* p) const;
    static Location location_from_zeros(FaceHandle f, int zeros);

    VertexHandle insert_on_line(const std::array<double, 2>& p);
    void build_from_line(VertexHandle apex);
    void add_line_constraint(VertexHandle a, VertexHandle b);
    std::vector<VertexHandle> line_order() const;

    FaceHandle new_face();
    void touch(FaceHandle f);
    void begin_op();
    void end_op();
    void finish_lists() const;
    void set_vface(const Face& f, FaceHandle h);
    void replace_neighbour(FaceHandle g, FaceHandle from, FaceHandle to);
    int back_index(FaceHandle g, FaceHandle f) const;
    std::array<FaceHandle, 3> split_face(FaceHandle f, VertexHandle p);
    void flip(FaceHandle f, int i);
    void set_constraint_bit(FaceHandle f, int i);
    void restore_around(VertexHandle p, std::size_t count);
    bool find_edge(VertexHandle u, VertexHandle w, FaceHandle& f, int& i) const;

    // Traces s-t through the faces; on success fills the pieces, otherwise
    // returns why the constraint cannot be added.
    std::optional<std::string> trace(VertexHandle s, VertexHandle t,
                                     std::vector<Piece>& pieces) const;
    std::optional<std::string> trace_piece(VertexHandle s, VertexHandle t, Piece& piece) const;
    void recover(const Piece& piece);
    void restore_edges(std::vector<std::pair<VertexHandle, VertexHandle>>& edges);

    std::vector<std::array<double, 2>> pts_;
    std::vector<Face> faces_;
    std::vector<FaceHandle> vface_;  // a live face holding each vertex (2-D only)
    bool planar_ = false;            // false while every vertex lies on one line

    // While on a line: the vertices in order along it (lexicographic order of
    // exact positions, which also finds duplicates) and the stretches of the
    // line covered by constraints, as disjoint [start, end] position ranges,
    // so a point inserted inside one is covered without any bookkeeping.
    using LinePos = std::pair<double, double>;
    std::map<LinePos, VertexHandle> line_;
    std::map<LinePos, LinePos> line_cover_;
    bool line_covered(LinePos lo, LinePos hi) const;

    mutable std::uint32_t rng_ = 0x9E3779B9u;  // stochastic walk, fixed seed: same input, same output
    std::uint32_t next_random() const {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 17;
        rng_ ^= rng_ << 5;
        return rng_;
    }
    mutable std::size_t walk_steps_ = 0;  // steps of the last walk
    double walk_average_ = 0.0;           // running mean of recent walk lengths
    std::uint32_t op_ = 0;             // stamp of the current edit
    std::size_t op_base_ = 0;          // slots at the start of the edit
    std::vector<std::uint32_t> stamp_;
    std::vector<FaceHandle> touched_;  // its first ntouched_ entries: the faces of this edit
    std::size_t ntouched_ = 0;
    // The edit lists; created_ is filled and both are sorted only when
    // lists_pending_ says the last edit has not done so yet.
    mutable std::vector<FaceHandle> created_;
    mutable std::vector<FaceHandle> destroyed_;
    mutable bool lists_pending_ = false;
    mutable std::vector<FaceHandle> scratch_;
    // Marks of `preview`'s region walk (faces, and the vertices listed).
    mutable std::vector<std::uint32_t> seen_;
    mutable std::vector<std::uint32_t> seen_vertex_;
    mutable std::uint32_t seen_op_ = 0;
    // The last preview's region (its first region_size_ entries) and the
    // buffer its vertex list is gathered in.
    mutable std::vector<FaceHandle> region_;
    mutable std::size_t region_size_ = 0;
    mutable std::vector<VertexHandle> vertex_buffer_;
    // What insert_previewed needs of the last preview: its point and face,
    // and whether region_ still is that point's whole conflict region.
    mutable std::array<double, 2> preview_point_{};
    mutable FaceHandle preview_face_ = NO_FACE;
    mutable bool preview_usable_ = false;
    struct BorderEdge {
        VertexHandle a, b;  // counter-clockwise seen from inside the region
        FaceHandle out;     // the face across
        int out_slot;       // the index of the region's face in out's neighbours
        std::uint8_t cons;
    };
    // The last preview's region border, and whether insert_previewed may
    // use it (no constraint inside the region, every face across known).
    mutable std::vector<BorderEdge> border_;
    mutable bool border_usable_ = false;
    std::vector<std::uint32_t> cycle_;        // border_ in order around the region
    std::vector<std::uint64_t> border_at_;    // per vertex: stamp << 32 | border edge
    std::uint32_t border_op_ = 0;
};

}  // namespace tessara::delaunay2d
