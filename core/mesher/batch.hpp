// Batch face scheduler: sort faces by estimated cost, largest first, and mesh
// them with the pool's parallel map (load balancing is left to work
// stealing). Results come back in input order.
//
// Error choice: every face is meshed even when some fail; then the first
// failure in work-list order (largest cost first, ties in input order) is
// reported. A fault that is not a MesherError (a broken invariant, bad_alloc)
// takes precedence over MesherErrors, so it is never masked by an ordinary
// input error of another face.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/mesher/types.hpp"
#include "core/pool.hpp"

namespace tessara::mesher::batch {

// Estimated meshing cost: points over all edges of every wire, as given
// (shared end points counted twice), times 10 for refined modes.
inline double cost_estimate(const FaceInput& face) {
    std::size_t points = 0;
    for (const EdgeInput& e : face.boundary_edges) points += e.uv_points.size();
    for (const auto& hole : face.holes) {
        for (const EdgeInput& e : hole) points += e.uv_points.size();
    }
    const bool refined = !std::holds_alternative<MeshMode::Coarse>(face.mode.value);
    return static_cast<double>(points) * (refined ? 10.0 : 1.0);
}

// Outcome of meshing one face on a pool thread: exactly one of the three is set.
struct FaceResult {
    std::optional<FaceOutput> output;
    std::optional<MesherError> error;
    std::exception_ptr fault;
};

template <class MeshFn>
FaceResult mesh_one(const FaceInput& face, MeshFn& mesh) {
    FaceResult r;
    try {
        r.output = mesh(face);
    } catch (const MesherError& e) {
        r.error = e;
    } catch (...) {
        r.fault = std::current_exception();
    }
    return r;
}

// Input positions sorted by cost estimate, largest first, equal costs in
// input order.
inline std::vector<std::size_t> cost_order(const std::vector<FaceInput>& faces) {
    std::vector<double> cost(faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) cost[i] = cost_estimate(faces[i]);
    std::vector<std::size_t> order(faces.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
    return order;
}

// The scheduler with the per-face mesher as a parameter (the face driver in
// production, instrumented stand-ins in tests).
template <class MeshFn>
std::vector<FaceOutput> mesh_faces_parallel_with(const std::vector<FaceInput>& faces, MeshFn&& mesh) {
    std::vector<FaceOutput> out;
    if (faces.size() < 2) {
        // Not worth the pool (and must not create it).
        for (const FaceInput& f : faces) out.push_back(mesh(f));
        return out;
    }
    const std::vector<std::size_t> order = cost_order(faces);
    std::vector<FaceResult> results = pool::parallel_map<FaceResult>(
        order.size(), [&](std::size_t k) { return mesh_one(faces[order[k]], mesh); });
    for (const FaceResult& r : results) {
        if (r.fault) std::rethrow_exception(r.fault);
    }
    for (const FaceResult& r : results) {
        if (r.error) throw *r.error;
    }
    out.resize(faces.size());
    for (std::size_t k = 0; k < order.size(); ++k) out[order[k]] = std::move(*results[k].output);
    return out;
}

// Meshes every face with the face driver on the process-wide pool.
std::vector<FaceOutput> mesh_faces_parallel(const std::vector<FaceInput>& faces);

}  // namespace tessara::mesher::batch
