// Incremental 3-D Delaunay tetrahedralisation (Bowyer-Watson: Bowyer 1981,
// Watson 1981) with exact predicates and ghost tetrahedra on the hull faces.
//
// The result is the tetrahedralisation that inserting the points in the
// order given (the four initial vertices first) yields. Ties in that order
// are decided for the older points: a point on a circumsphere does not
// conflict, and a point lying exactly in the plane of a hull face conflicts
// with that face's ghost when it lies strictly inside the face's
// circumcircle, so coplanar points on flat hull faces are inserted and the
// hull grows through them. Exact duplicates of an existing vertex are
// skipped. That rule is a symbolic perturbation (each point's lift onto the
// paraboloid raised by an infinitesimal that grows with its position in the
// order), whose Delaunay tetrahedralisation does not depend on the order of
// insertion; large inputs within the exact predicates' coordinate range are
// therefore inserted along a Hilbert curve with ties broken by that
// perturbation (walk from the last created tetrahedron), others in the given
// order (walk from a cached tetrahedron near the point, a coarse grid of
// recently created tetrahedra).
// The insertion itself runs on a compact copy of the store (32-bit indices,
// links that also name the face on the far side), written back once at the
// end; inputs of 2^32 - 2 points or more, or needing 2^30 tetrahedra or
// more, raise std::length_error.
// Limits: the result for all-coplanar/collinear input is whatever the
// insertion leaves (never a failure); no point is ever moved.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/types.hpp"

namespace tessara::volume {

// One slot of the store. vertices[3] == NONE marks a ghost (hull face
// (v0, v1, v2) plus the vertex at infinity); neighbors[k] shares the face
// opposite vertices[k].
struct DelaunayTet {
    std::array<std::size_t, 4> vertices{NONE, NONE, NONE, NONE};
    std::array<std::size_t, 4> neighbors{NONE, NONE, NONE, NONE};

    bool is_ghost() const { return vertices[3] == NONE; }
    friend bool operator==(const DelaunayTet&, const DelaunayTet&) = default;
};

// Face k (opposite vertices[k]) in the fixed order that puts the slot's own
// opposite vertex on the face's negative side.
std::array<std::size_t, 3> tet_face(const DelaunayTet& t, int k);

// First (i, j) with face i of t1 equal to face j of t2 as a vertex set.
std::optional<std::pair<int, int>> shared_face_indices(const DelaunayTet& t1,
                                                       const DelaunayTet& t2);

// The initial tetrahedron (A, B, C, D) over the candidate points `ids`
// (ascending): A, B the first farthest pair, C farthest from line AB, D
// farthest from plane ABC; none when the candidates are all coplanar.
std::optional<std::array<std::size_t, 4>> initial_tetrahedron(const std::vector<Vec3>& points,
                                                              const std::vector<std::size_t>& ids);

// How the points after the initial four are inserted. `automatic` inserts
// large inputs along a Hilbert curve, breaking ties by the perturbation
// above: the tetrahedra are those of the given order, only slot numbering
// differs. `given` runs the given order itself.
enum class InsertionOrder { automatic, given };

class Delaunay3D {
public:
    // Builds the complete tetrahedralisation of `points` (copied).
    explicit Delaunay3D(std::vector<Vec3> points, InsertionOrder order = InsertionOrder::automatic);

    std::vector<Vec3> points;
    std::vector<DelaunayTet> tets;  // slots are never removed
    // Dead slots, reused last in, first out by alloc_tet.
    std::vector<std::size_t> free_tets;
    Vec3 reference_point;  // centroid of the initial tetrahedron

    bool is_free(std::size_t t) const { return t >= dead_.size() || dead_[t] != 0; }
    bool is_live(std::size_t t) const { return t < tets.size() && dead_[t] == 0; }
    // Marks slot t dead (no effect when it already is).
    void release_tet(std::size_t t);
    // Stores `record` in a dead slot if there is one, else appends.
    std::size_t alloc_tet(const DelaunayTet& record);

    // True when inserting p must remove tetrahedron t.
    bool tet_conflicts(std::size_t t, const Vec3& p) const;

    // Each distinct live finite tetrahedron once, in slot order.
    std::vector<Tet> extract_tets() const;

private:
    std::vector<unsigned char> dead_;
};

// Checks the store's invariants: live neighbour links, symmetric adjacency
// over equal faces, positive finite tetrahedra, ghosts with the hull inside
// on their non-positive side and a finite tetrahedron under them, and (when
// `empty_sphere`) that no vertex lies strictly inside a finite circumsphere
// (quadratic: for tests). Returns the first problem found, empty when sound.
std::string check_delaunay3d(const Delaunay3D& d, bool empty_sphere);

}  // namespace tessara::volume
