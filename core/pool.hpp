// The process-wide work-stealing pool every parallel step of the kernel runs on.
//
// One oneTBB task arena, created on first use (or by `configure`) and kept for
// the life of the process. Results of the parallel helpers come back in input
// order; a task's exception reaches the caller.
//
// Fork: oneTBB's worker threads do not survive fork(), and a child that
// inherits the runtime's bookkeeping would run everything on one thread. So
// just before a fork the pool's threads are shut down (when no parallel call
// is running); the parent builds them again, same size, on its next parallel
// call, and the child starts with no pool: its first parallel call (or a
// `configure`) creates one of the default size.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace tessara::pool {

// Raised by `configure` when the pool exists already.
class PoolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// oneTBB sizes its arena by the requested count: tens of thousands of threads
// take minutes to start and millions exhaust memory, so counts are bounded.
inline constexpr std::size_t MAX_THREADS = 4096;

// The count the pool gets when nobody configured it: a positive integer in
// TESSARA_NUM_THREADS (at most MAX_THREADS), else the CPUs in this process's
// affinity mask.
std::size_t default_thread_count();

// Creates the pool now with n threads (0 = default). Throws PoolError
// "The global thread pool has already been initialized." when it exists, and
// a PoolError naming the limit for n > MAX_THREADS; after any failure the
// pool is exactly as it was (uncreated stays uncreated).
void configure(std::size_t n);

bool is_initialized();

// Thread count of the pool; creates it with the default count if needed.
std::size_t thread_count();

// The arena, created on first use, held for one parallel call: a fork waits
// for no lease but leaves the threads of a leased arena alone.
class Lease {
public:
    Lease();
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    tbb::task_arena& arena() const { return *arena_; }

private:
    tbb::task_arena* arena_;
};

// Lets other work run on this thread for a moment.
void yield_now();

// out[i] = f(i) for i in [0, n), computed on the pool.
template <class T, class F>
std::vector<T> parallel_map(std::size_t n, F&& f) {
    std::vector<T> out(n);
    if (n == 0) return out;
    // The join inside oneTBB already orders the workers' writes before the
    // return; the counter states that order where ThreadSanitizer can see it
    // (the distribution's oneTBB is not instrumented), at one atomic per chunk.
    std::atomic<std::size_t> chunks_done{0};
    Lease lease;
    lease.arena().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) out[i] = f(i);
            chunks_done.fetch_add(1, std::memory_order_release);
        });
    });
    (void)chunks_done.load(std::memory_order_acquire);
    return out;
}

// The indices i in [0, n) with keep(i), ascending.
template <class F>
std::vector<std::size_t> parallel_filter(std::size_t n, F&& keep) {
    std::vector<char> flags = parallel_map<char>(n, [&](std::size_t i) -> char { return keep(i) ? 1 : 0; });
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        if (flags[i]) out.push_back(i);
    }
    return out;
}

// Runs `body(spawn)` on the pool; `spawn(task)` starts a task. Returns when
// every spawned task has finished and rethrows the first task failure.
class Scope {
public:
    explicit Scope(tbb::task_group& group) : group_(group) {}
    void spawn(std::function<void()> task) {
        group_.run([this, task = std::move(task)] {
            // Released even when the task throws, so the waiter sees all of
            // its writes (see parallel_map on why this is spelt out).
            struct Done {
                std::atomic<std::size_t>& n;
                ~Done() { n.fetch_add(1, std::memory_order_release); }
            } done{finished_};
            task();
        });
    }
    // Acquires what every finished task released; called after the wait.
    void settle() const { (void)finished_.load(std::memory_order_acquire); }

private:
    tbb::task_group& group_;
    std::atomic<std::size_t> finished_{0};
};

template <class Body>
void scope(Body&& body) {
    Lease lease;
    lease.arena().execute([&] {
        tbb::task_group group;
        Scope s(group);
        try {
            body(s);
        } catch (...) {
            group.wait();
            s.settle();
            throw;
        }
        try {
            group.wait();
        } catch (...) {
            s.settle();
            throw;
        }
        s.settle();
    });
}

}  // namespace tessara::pool
