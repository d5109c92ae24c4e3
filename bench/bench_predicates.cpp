// Cost of the exact predicates against the same determinants in plain doubles
// (called out of line, like the predicates), in ns per call, over random
// points in the unit cube (the filtered common case) at three batch sizes,
// over exactly degenerate integer-grid inputs (differences exact: the
// expansion stage decides), and over the same grid at spacing 0.1 across the
// origin (coordinates and differences round: nearly degenerate, the exact
// stage on the true coordinates decides, as for a lattice at any spacing).
//
//   bench_predicates [max_calls]     (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/predicates/predicates.hpp"

namespace {

namespace pr = tessara::predicates;

[[gnu::noinline]] double plain_orient2d(const double* a, const double* b, const double* c) {
    return (a[0] - c[0]) * (b[1] - c[1]) - (a[1] - c[1]) * (b[0] - c[0]);
}

[[gnu::noinline]] double plain_incircle(const double* a, const double* b, const double* c,
                                        const double* d) {
    const double adx = a[0] - d[0], ady = a[1] - d[1];
    const double bdx = b[0] - d[0], bdy = b[1] - d[1];
    const double cdx = c[0] - d[0], cdy = c[1] - d[1];
    return (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) +
           (bdx * bdx + bdy * bdy) * (cdx * ady - adx * cdy) +
           (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
}

[[gnu::noinline]] double plain_orient3d(const double* a, const double* b, const double* c,
                                        const double* d) {
    const double adx = a[0] - d[0], ady = a[1] - d[1], adz = a[2] - d[2];
    const double bdx = b[0] - d[0], bdy = b[1] - d[1], bdz = b[2] - d[2];
    const double cdx = c[0] - d[0], cdy = c[1] - d[1], cdz = c[2] - d[2];
    return adx * (bdy * cdz - bdz * cdy) + bdx * (cdy * adz - cdz * ady) +
           cdx * (ady * bdz - adz * bdy);
}

[[gnu::noinline]] double plain_insphere(const double* a, const double* b, const double* c,
                                        const double* d, const double* e) {
    const double aex = a[0] - e[0], aey = a[1] - e[1], aez = a[2] - e[2];
    const double bex = b[0] - e[0], bey = b[1] - e[1], bez = b[2] - e[2];
    const double cex = c[0] - e[0], cey = c[1] - e[1], cez = c[2] - e[2];
    const double dex = d[0] - e[0], dey = d[1] - e[1], dez = d[2] - e[2];
    const double ab = aex * bey - bex * aey, bc = bex * cey - cex * bey;
    const double cd = cex * dey - dex * cey, da = dex * aey - aex * dey;
    const double ac = aex * cey - cex * aey, bd = bex * dey - dex * bey;
    const double abc = aez * bc - bez * ac + cez * ab;
    const double bcd = bez * cd - cez * bd + dez * bc;
    const double cda = cez * da + dez * ac + aez * cd;
    const double dab = dez * ab + aez * bd + bez * da;
    return ((dex * dex + dey * dey + dez * dez) * abc - (cex * cex + cey * cey + cez * cez) * dab) +
           ((bex * bex + bey * bey + bez * bez) * cda - (aex * aex + aey * aey + aez * aez) * bcd);
}

// A window of points recycled by every run, small enough to stay in cache so
// the figures measure arithmetic, not memory; call i uses points i, i+1, ...
constexpr std::size_t WINDOW = 4096;  // a power of two: wrapping is a mask

struct Workload {
    std::vector<double> p;  // 3 doubles per point
    const double* at(std::size_t i) const { return &p[3 * (i & (WINDOW - 1))]; }
};

Workload random_points(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Workload w;
    w.p.resize(3 * WINDOW);
    for (double& x : w.p) x = u(rng);
    return w;
}

// Small integer grid: most tuples are collinear / cocircular / coplanar /
// cospherical, so the filter fails and the exact stages decide.
Workload grid_points(std::uint64_t seed, bool planar, double spacing = 1.0, double offset = 0.0) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> g(0, 2);
    Workload w;
    w.p.resize(3 * WINDOW);
    for (std::size_t i = 0; i < WINDOW; ++i) {
        w.p[3 * i] = offset + spacing * g(rng);
        w.p[3 * i + 1] = offset + spacing * g(rng);
        w.p[3 * i + 2] = planar ? 0.0 : offset + spacing * g(rng);
    }
    return w;
}

volatile double sink;

// Best of five runs: the machine is shared, and the minimum is the figure
// least disturbed by other processes.
template <class F>
double ns_per_call(std::size_t calls, F&& f) {
    double best = 1e300, acc = 0.0;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < calls; ++i) acc += f(i);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / double(calls));
    }
    sink = acc;
    return best;
}

void row(const char* name, std::size_t calls, const Workload& w) {
    double exact = 0, plain = 0;
    const std::string n(name);
    if (n == "orient2d") {
        exact = ns_per_call(calls, [&](std::size_t i) { return pr::orient2d(w.at(i), w.at(i + 1), w.at(i + 2)); });
        plain = ns_per_call(calls, [&](std::size_t i) { return plain_orient2d(w.at(i), w.at(i + 1), w.at(i + 2)); });
    } else if (n == "incircle") {
        exact = ns_per_call(calls, [&](std::size_t i) {
            return pr::incircle(w.at(i), w.at(i + 1), w.at(i + 2), w.at(i + 3));
        });
        plain = ns_per_call(calls, [&](std::size_t i) {
            return plain_incircle(w.at(i), w.at(i + 1), w.at(i + 2), w.at(i + 3));
        });
    } else if (n == "orient3d") {
        exact = ns_per_call(calls, [&](std::size_t i) {
            return pr::orient3d(w.at(i), w.at(i + 1), w.at(i + 2), w.at(i + 3));
        });
        plain = ns_per_call(calls, [&](std::size_t i) {
            return plain_orient3d(w.at(i), w.at(i + 1), w.at(i + 2), w.at(i + 3));
        });
    } else {
        exact = ns_per_call(calls, [&](std::size_t i) {
            return pr::insphere(w.at(i), w.at(i + 1), w.at(i + 2), w.at(i + 3), w.at(i + 4));
        });
        plain = ns_per_call(calls, [&](std::size_t i) {
            return plain_insphere(w.at(i), w.at(i + 1), w.at(i + 2), w.at(i + 3), w.at(i + 4));
        });
    }
    std::printf("%-9s %9zu %10.2f %10.2f %7.2f\n", name, calls, exact, plain, exact / plain);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t max_calls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const char* names[] = {"orient2d", "incircle", "orient3d", "insphere"};

    std::printf("random points in the unit cube (filtered common case)\n");
    std::printf("%-9s %9s %10s %10s %7s\n", "predicate", "calls", "exact ns", "plain ns", "ratio");
    for (std::size_t calls = max_calls / 100; calls <= max_calls; calls *= 10) {
        const Workload w = random_points(42 + calls);
        for (const char* name : names) row(name, calls, w);
    }

    std::printf("\ninteger grid {0,1,2}^d (mostly degenerate: exact stages)\n");
    std::printf("%-9s %9s %10s %10s %7s\n", "predicate", "calls", "exact ns", "plain ns", "ratio");
    const bool planar[] = {true, true, false, false};
    for (int k = 0; k < 4; ++k) row(names[k], max_calls / 10, grid_points(7, planar[k]));

    std::printf("\ngrid -0.13 + 0.1 * {0,1,2}^d (nearly degenerate, differences round: exact stage)\n");
    std::printf("%-9s %9s %10s %10s %7s\n", "predicate", "calls", "exact ns", "plain ns", "ratio");
    for (int k = 0; k < 4; ++k) row(names[k], max_calls / 10, grid_points(7, planar[k], 0.1, -0.13));
    return 0;
}
