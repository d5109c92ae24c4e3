// Priority ("DAG") face scheduler: one long-lived worker per pool thread pulls
// faces from a shared max-heap keyed by estimated cost and stores each result
// in its own slot. The faces are independent, so the graph has no edges; the
// name stays for the priority-queue execution model.
//
// Locks: one for the queue (held only to pop or to test for emptiness) and
// one per result slot (held only to store); no thread holds two, and faces
// are meshed with no lock held. Errors are reported after every face ran, in
// input order; a fault that is not a MesherError takes precedence.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/mesher/batch.hpp"
#include "core/mesher/types.hpp"
#include "core/pool.hpp"

namespace tessara::mesher::dag {

// Queue entry; ordered by priority alone (greater first), index is payload.
struct PrioritizedFace {
    std::size_t index = 0;
    double priority = 0.0;
    friend bool operator<(const PrioritizedFace& a, const PrioritizedFace& b) { return a.priority < b.priority; }
};

struct MeshDag {
    std::vector<FaceInput> faces;   // input order
    std::vector<double> priorities; // cost estimate of each face

    explicit MeshDag(std::vector<FaceInput> input) : faces(std::move(input)) {
        priorities.reserve(faces.size());
        for (const FaceInput& f : faces) priorities.push_back(batch::cost_estimate(f));
    }

    // Meshes every face with the face driver, one worker per pool thread.
    std::vector<FaceOutput> execute();

    // The same with the per-face mesher and the worker count as parameters.
    template <class MeshFn>
    std::vector<FaceOutput> execute_with(MeshFn&& mesh, std::size_t workers);
};

// MeshDag::new then execute.
std::vector<FaceOutput> mesh_faces_dag(std::vector<FaceInput> faces);

template <class MeshFn>
std::vector<FaceOutput> MeshDag::execute_with(MeshFn&& mesh, std::size_t workers) {
    const std::size_t n = faces.size();
    std::vector<FaceOutput> out;
    if (n == 0) return out;
    if (n == 1) {
        out.push_back(mesh(faces[0]));
        return out;
    }

    std::priority_queue<PrioritizedFace> queue;
    for (std::size_t i = 0; i < n; ++i) queue.push(PrioritizedFace{i, priorities[i]});
    std::mutex queue_lock;

    struct Slot {
        std::mutex lock;
        std::optional<batch::FaceResult> result;
    };
    std::vector<Slot> slots(n);
    std::atomic<std::size_t> completed{0};

    auto pop = [&]() -> std::optional<PrioritizedFace> {
        std::lock_guard<std::mutex> g(queue_lock);
        if (queue.empty()) return std::nullopt;
        PrioritizedFace top = queue.top();
        queue.pop();
        return top;
    };
    auto worker = [&] {
        for (;;) {
            if (std::optional<PrioritizedFace> entry = pop()) {
                batch::FaceResult r = batch::mesh_one(faces[entry->index], mesh);
                {
                    std::lock_guard<std::mutex> g(slots[entry->index].lock);
                    slots[entry->index].result = std::move(r);
                }
                completed.fetch_add(1, std::memory_order_acq_rel);
                continue;
            }
            if (completed.load(std::memory_order_acquire) == n) return;
            pool::yield_now();
            bool empty;
            {
                std::lock_guard<std::mutex> g(queue_lock);
                empty = queue.empty();
            }
            if (empty) return;
        }
    };

    // Workers beyond the number of faces would only find an empty queue.
    if (workers == 0) workers = 1;
    if (workers > n) workers = n;
    pool::scope([&](pool::Scope& s) {
        for (std::size_t w = 0; w < workers; ++w) s.spawn(worker);
    });

    for (Slot& s : slots) {
        if (s.result && s.result->fault) std::rethrow_exception(s.result->fault);
    }
    out.reserve(n);
    for (Slot& s : slots) {
        if (!s.result) throw MesherError::meshing_failed("face was not processed by any worker");
        if (s.result->error) throw *s.result->error;
        out.push_back(std::move(*s.result->output));
    }
    return out;
}

}  // namespace tessara::mesher::dag
