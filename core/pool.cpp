#include "pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <tbb/global_control.h>

namespace tessara::pool {

namespace {

struct State {
    std::mutex mutex;
    // The size the pool has, 0 while it has not been created. It outlives
    // the threads themselves, which a fork shuts down and the next parallel
    // call builds again.
    std::size_t threads = 0;
    std::unique_ptr<tbb::task_scheduler_handle> handle;
    std::unique_ptr<tbb::global_control> control;
    std::unique_ptr<tbb::task_arena> arena;
    std::size_t leases = 0;  // parallel calls running on `arena`
};

void before_fork();
void after_fork_parent();
void after_fork_child();

State& state() {
    // Never destroyed: pool threads may outlive static destruction order.
    static State* s = [] {
        auto* created = new State;
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
        return created;
    }();
    return *s;
}

// Starts the threads for `s.threads`. Built aside and published only when
// complete, so a failure (bad_alloc, a refused thread) leaves no half-made
// pool behind.
void build_locked(State& s, std::size_t n) {
    // The handle lets a fork wait for the workers to end (tbb::finalize).
    auto handle = std::make_unique<tbb::task_scheduler_handle>(tbb::attach{});
    // The global control lifts oneTBB's default cap of one worker per core so
    // that an explicit count above the core count is honoured.
    auto control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(n));
    arena->initialize();
    s.handle = std::move(handle);
    s.control = std::move(control);
    s.arena = std::move(arena);
    s.threads = n;
}

tbb::task_arena& arena_locked(State& s) {
    if (!s.arena) build_locked(s, s.threads != 0 ? s.threads : default_thread_count());
    return *s.arena;
}

// The fork handlers run on the forking thread; the state lock is held from
// before the fork until both processes have settled their copy.
void before_fork() {
    State& s = state();
    s.mutex.lock();
    if (!s.arena || s.leases != 0) return;
    s.arena->terminate();
    s.arena.reset();
    s.control.reset();
    // Waits until every worker has left; false when the runtime still has
    // other users (another library's arena), whose threads then stay.
    (void)tbb::finalize(*s.handle, std::nothrow);
    s.handle.reset();
}

void after_fork_parent() { state().mutex.unlock(); }

void after_fork_child() {
    State& s = state();
    // What a running call left behind belongs to threads that do not exist
    // here: leak it rather than run destructors that would wait for them.
    (void)s.arena.release();
    (void)s.control.release();
    (void)s.handle.release();
    s.threads = 0;
    s.leases = 0;
    s.mutex.unlock();
}

}  // namespace

std::size_t default_thread_count() {
    if (const char* env = std::getenv("TESSARA_NUM_THREADS")) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(env, &end, 10);
        if (end != env && *end == '\0' && v > 0 && env[0] != '-') {
            return std::min<unsigned long long>(v, MAX_THREADS);
        }
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const unsigned hc = std::thread::hardware_concurrency();
    return hc > 0 ? hc : 1;
}

void configure(std::size_t n) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.threads != 0) throw PoolError("The global thread pool has already been initialized.");
    if (n > MAX_THREADS) {
        throw PoolError("thread count " + std::to_string(n) + " exceeds the pool's limit of " +
                        std::to_string(MAX_THREADS));
    }
    build_locked(s, n == 0 ? default_thread_count() : n);
}

bool is_initialized() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.threads != 0;
}

std::size_t thread_count() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    arena_locked(s);
    return s.threads;
}

Lease::Lease() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    arena_ = &arena_locked(s);
    ++s.leases;
}

Lease::~Lease() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.leases;
}

void yield_now() { std::this_thread::yield(); }

}  // namespace tessara::pool
