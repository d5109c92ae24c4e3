#include "pool.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <tbb/global_control.h>

namespace tessara::pool {

namespace {

struct State {
    std::mutex mutex;
    std::unique_ptr<tbb::global_control> control;
    std::unique_ptr<tbb::task_arena> arena;
    std::size_t threads = 0;
};

State& state() {
    // Never destroyed: pool threads may outlive static destruction order.
    static State* s = new State;
    return *s;
}

void create_locked(State& s, std::size_t n) {
    if (n == 0) n = default_thread_count();
    // Built aside and published only when complete, so a failure (bad_alloc,
    // a refused thread) leaves no half-made pool behind.
    // The global control lifts oneTBB's default cap of one worker per core so
    // that an explicit count above the core count is honoured.
    auto control = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, n);
    auto arena = std::make_unique<tbb::task_arena>(static_cast<int>(n));
    arena->initialize();
    s.control = std::move(control);
    s.arena = std::move(arena);
    s.threads = n;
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
    if (s.arena) throw PoolError("The global thread pool has already been initialized.");
    if (n > MAX_THREADS) {
        throw PoolError("thread count " + std::to_string(n) + " exceeds the pool's limit of " +
                        std::to_string(MAX_THREADS));
    }
    create_locked(s, n);
}

bool is_initialized() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.arena != nullptr;
}

tbb::task_arena& arena() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.arena) create_locked(s, 0);
    return *s.arena;
}

std::size_t thread_count() {
    arena();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.threads;
}

void yield_now() { std::this_thread::yield(); }

}  // namespace tessara::pool
