/*
 * Exercises core utilities with GoogleTest: plain-decimal number formatting, error message
 * prefixes, clamped bilinear lookup in a size-field grid, and the global thread pool. The pool is
 * process-wide state. It is built once, and every later configure call throws PoolError. Whether
 * the fork test's configure(2) takes effect therefore depends on whether an earlier test in the
 * same process already created the pool.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/error.hpp"
#include "core/pool.hpp"
#include "core/size_field.hpp"

using namespace tessara;

// The table pins the format: whole numbers print without a point or exponent (1e15 gives all
// sixteen digits), and non-finite values print as "inf", "-inf" and "NaN".
TEST(NumberFormat, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        const char* text;
    } cases[] = {
        {0.0, "0"},       {-0.5, "-0.5"}, {2.5, "2.5"},   {-1.0, "-1"},      {0.1, "0.1"},
        {-inf, "-inf"},   {inf, "inf"},   {1e15, "1000000000000000"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_number(c.x), c.text) << c.x;

    // Output stays in fixed notation even for extreme magnitudes, so 1e-300 becomes "0." followed
    // by 299 zeros and a single 1.
    const std::string tiny = format_number(1e-300);
    EXPECT_EQ(tiny, "0." + std::string(299, '0') + "1");
    const std::string huge = format_number(1e300);
    // 1e300 must print with neither an exponent nor a decimal point and still parse back to
    // exactly 1e300.
    EXPECT_EQ(huge.find_first_of("eE."), std::string::npos);
    EXPECT_EQ(std::stod(huge), 1e300);
    // Enough digits are kept to round-trip this value instead of rounding it to 0.3.
    EXPECT_EQ(std::stod(format_number(0.30000000000000004)), 0.30000000000000004);
}

// what() carries a category prefix, while message() returns only the caller's text.
TEST(MesherError, DisplayPrefixes) {
    EXPECT_STREQ(MesherError::invalid_input("x").what(), "invalid input: x");
    EXPECT_STREQ(MesherError::degenerate_geometry("y").what(), "degenerate geometry: y");
    EXPECT_STREQ(MesherError::meshing_failed("z").what(), "meshing failed: z");
    EXPECT_EQ(MesherError::invalid_input("x").message(), "x");
}

namespace {
// The cases below read target_h as a 2x2 grid, row by row with u varying fastest: (1,0) hits index
// 1, which holds 2, and (0,1) hits index 2, which holds 3.
SizeField two_by_two() {
    SizeField f = SizeField::unit_default();
    f.target_h = {1, 2, 3, 4};
    return f;
}
}  // namespace

// (0.5,0.5) averages all four corners to 2.5. (0.5,-3) clamps v to 0 and lands halfway between 1
// and 2. (2,0.5) clamps u to 1 and gives the mean of 2 and 4, which is 3.
TEST(SizeField, BilinearAndClamped) {
    const SizeField f = two_by_two();
    struct Case {
        double u, v, expect;
    } cases[] = {{0, 0, 1},     {1, 0, 2},      {0, 1, 3},  {1, 1, 4},
                 {0.5, 0.5, 2.5}, {0.5, 0, 1.5}, {0.5, -3, 1.5}, {2, 0.5, 3}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(f.interp(f.target_h, c.u, c.v), c.expect) << c.u << "," << c.v;
    EXPECT_TRUE(std::isnan(f.interp(f.target_h, std::nan(""), 0.5)));
}

// With one column, v = 0.5 blends 5 and 7 to 6 whatever u is, even far outside [0,1].
TEST(SizeField, SingleColumnIgnoresU) {
    SizeField f = two_by_two();
    f.nu = 1;
    f.target_h = {5, 7};
    EXPECT_DOUBLE_EQ(f.interp(f.target_h, -10, 0.5), 6.0);
    EXPECT_DOUBLE_EQ(f.interp(f.target_h, 10, 0.5), 6.0);
}

// If the value count disagrees with the grid size, interp returns NaN instead of indexing past the
// vector, and validate throws.
TEST(SizeField, ShortOrEmptyGridsNeverReadOutside) {
    SizeField f = two_by_two();
    f.target_h = {1, 2, 3};
    EXPECT_TRUE(std::isnan(f.interp(f.target_h, 1, 1)));
    EXPECT_THROW(f.validate(), MesherError);
    f = two_by_two();
    f.nu = 0;
    EXPECT_TRUE(std::isnan(f.interp(f.target_h, 0, 0)));
    EXPECT_THROW(f.validate(), MesherError);
    EXPECT_NO_THROW(two_by_two().validate());
}

// Results come back in index order: filtering 0..100 for evens keeps 51 indices, ascending. scope
// returns only after all spawned tasks finish and rethrows a task's exception.
TEST(Pool, MapFilterScopeAndConfigure) {
    const auto squares = pool::parallel_map<std::size_t>(1000, [](std::size_t i) { return i * i; });
    for (std::size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], i * i);

    const auto evens = pool::parallel_filter(101, [](std::size_t i) { return i % 2 == 0; });
    ASSERT_EQ(evens.size(), 51u);
    for (std::size_t k = 0; k < evens.size(); ++k) EXPECT_EQ(evens[k], 2 * k);

    std::atomic<int> ran{0};
    pool::scope([&](pool::Scope& s) {
        for (int i = 0; i < 50; ++i) s.spawn([&] { ran.fetch_add(1); });
    });
    EXPECT_EQ(ran.load(), 50);

    EXPECT_THROW(pool::scope([](pool::Scope& s) { s.spawn([] { throw std::runtime_error("boom"); }); }),
                 std::runtime_error);

    // The calls above have created the pool, so a reconfiguration must fail and leave the size
    // unchanged.
    ASSERT_TRUE(pool::is_initialized());
    const std::size_t n = pool::thread_count();
    EXPECT_GE(n, 1u);
    try {
        pool::configure(3);
        FAIL() << "second configuration must fail";
    } catch (const pool::PoolError& e) {
        EXPECT_STREQ(e.what(), "The global thread pool has already been initialized.");
    }
    EXPECT_EQ(pool::thread_count(), n);
}

namespace {

// True when n tasks of one scope run at the same time: each waits (up to a
// deadline) until all n have started, which only n threads can do.
bool runs_concurrently(std::size_t n) {
    // Each task gives up after 20 s and clears `all` rather than spinning forever, so the scope
    // still ends when fewer than n threads exist.
    std::atomic<std::size_t> arrived{0};
    std::atomic<bool> all{true};
    pool::scope([&](pool::Scope& s) {
        for (std::size_t i = 0; i < n; ++i) {
            s.spawn([&] {
                arrived.fetch_add(1);
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (arrived.load() < n) {
                    if (std::chrono::steady_clock::now() > deadline) {
                        all = false;
                        return;
                    }
                    std::this_thread::yield();
                }
            });
        }
    });
    return all.load();
}

}  // namespace

// A child forked after the pool exists gets a fresh pool of the default size
// with all its threads; the parent keeps its own size.
TEST(Pool, ForkedChildGetsAWorkingPoolOfTheDefaultSize) {
    // Run alone (as ctest does) the pool is ours to size; after other tests
    // in the same process it already exists, and the parent keeps its size.
    if (!pool::is_initialized()) pool::configure(2);
    // The concurrency check is skipped for a one-thread pool, where the two tasks would run in
    // turn and time out.
    const std::size_t parent_threads = pool::thread_count();
    if (parent_threads >= 2) {
        ASSERT_TRUE(runs_concurrently(2));
    }
    // Setting the variable before forking leaves the parent's existing pool untouched. The child
    // must report no pool and then a pool of 3 threads.
    ASSERT_EQ(setenv("TESSARA_NUM_THREADS", "3", 1), 0);
    for (int round = 0; round < 2; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child reports its first failed check as exit code 1 to 4. It uses _exit so that
        // at-exit handlers do not run in the forked copy.
        if (pid == 0) {
            int code = 0;
            if (pool::is_initialized()) code = 1;
            else if (pool::thread_count() != 3) code = 2;
            else if (!runs_concurrently(3)) code = 3;
            else if (pool::parallel_map<std::size_t>(100, [](std::size_t i) { return i; })[99] != 99) code = 4;
            _exit(code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
        EXPECT_TRUE(pool::is_initialized());
        EXPECT_EQ(pool::thread_count(), parent_threads);
        if (parent_threads >= 2) {
            EXPECT_TRUE(runs_concurrently(2));
        }
        // Forking must not reset the parent's initialised state.
        EXPECT_THROW(pool::configure(4), pool::PoolError);
    }
    // Unsetting the variable keeps later tests in this process from inheriting it.
    unsetenv("TESSARA_NUM_THREADS");
}
