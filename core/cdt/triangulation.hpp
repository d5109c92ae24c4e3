// The face's constrained Delaunay triangulation: wire points inserted in
// order, wire segments as constraint edges, and the export that keeps the
// triangles inside the face (centroid test, even-odd rule per wire loop).
//
// Unlike a permissive build, input the numbering cannot survive is refused:
// a wire point the engine will not take, a point that coincides with an
// earlier one, and a segment crossing another all throw MesherError before
// anything is returned.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/cdt/region.hpp"
#include "core/cdt/types.hpp"
#include "core/delaunay2d/triangulation.hpp"

namespace tessara::cdt {

class CDT {
public:
    // An empty triangulation with room for one handle per input point.
    explicit CDT(const CDTInput& input);

    // Inserts the points and then the constraint segments. Throws
    // MesherError::invalid_input naming the offending point or segment.
    void build(const CDTInput& input);

    // Exports the triangles inside the face, counter-clockwise; consumes the
    // triangulation.
    CDTOutput into_output(const CDTInput& input) &&;
    // The same given the triangulation's inner_faces() and
    // constraint_vertices() as they stand.
    CDTOutput into_output(const CDTInput& input, const std::vector<std::array<delaunay2d::VertexHandle, 3>>& faces,
                          const std::vector<char>& on_constraint) &&;

    // Which points belong to the face of `input` (see region.hpp), built on
    // the first call and kept: refinement and the export both ask, with the
    // input the triangulation was built from. Another input gets its own.
    const FaceRegion& face_region(const CDTInput& input);

private:
    // Wire points in a spatial order, renumbered to the input's; false when
    // the given order has to decide (it names a refused or repeated point).
    bool insert_spatially_sorted(const CDTInput& input);
    void insert_in_order(const CDTInput& input);

public:

    delaunay2d::Triangulation triangulation;

    std::vector<delaunay2d::VertexHandle> input_handles;

private:
    std::unique_ptr<FaceRegion> region_;
    const CDTInput* region_input_ = nullptr;
};

// The export's inside filter and orientation over plain data: keeps the faces
// whose centroid lies inside the first loop's polygon and inside none of the
// others (every face when there are no loops), stored counter-clockwise;
// degenerate faces are dropped. For a face on a wire segment the exact side
// of that segment decides for its loop instead of the centroid. The
// orientation sign is exact.
std::vector<Tri> export_triangles(const std::vector<Uv>& vertices,
                                  const std::vector<std::array<std::uint32_t, 3>>& faces,
                                  const CDTInput& input);
// The same with the input's region at hand.
std::vector<Tri> export_triangles(const std::vector<Uv>& vertices,
                                  const std::vector<std::array<std::uint32_t, 3>>& faces,
                                  const CDTInput& input, const FaceRegion& region);
// The same for the faces of a triangulation whose constraint edges include
// the wire segments, given per vertex whether it ends a constraint edge (a
// vertex past the list counts as one that does). The faces around a vertex
// that ends none meet across edges no wire runs along, so they lie on one
// side of every loop: the first of them decides for the others.
std::vector<Tri> export_triangles(const std::vector<Uv>& vertices,
                                  const std::vector<std::array<std::uint32_t, 3>>& faces,
                                  const CDTInput& input, const FaceRegion& region,
                                  const std::vector<char>& on_constraint);

}  // namespace tessara::cdt
