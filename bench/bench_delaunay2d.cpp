// Throughput of the 2-D constrained Delaunay engine on a fixed, generated
// corpus: point insertion in a spatially coherent (Hilbert) order at three
// sizes, insertion in random order, and constraint insertion along a
// 10^5-segment polygon and along a 10^5-segment zigzag whose segments cross
// many Delaunay edges. Run with --check to verify the invariants afterwards.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/delaunay2d/triangulation.hpp"

using tessara::Uv;
using tessara::delaunay2d::Triangulation;
using tessara::delaunay2d::VertexHandle;

namespace {

// CPU time of this process: the figures should not depend on how busy the
// machine is (a single-threaded engine, so CPU time is the work done).
struct Clock {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    std::clock_t cpu = std::clock();
    double seconds() const { return static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC; }
};

// Index of (x, y) on a Hilbert curve over a 2^16 x 2^16 grid.
std::uint64_t hilbert_index(std::uint32_t x, std::uint32_t y) {
    std::uint64_t d = 0;
    for (std::uint32_t s = 1u << 15; s > 0; s >>= 1) {
        const std::uint32_t rx = (x & s) ? 1 : 0, ry = (y & s) ? 1 : 0;
        d += static_cast<std::uint64_t>(s) * s * ((3 * rx) ^ ry);
        if (ry == 0) {
            if (rx == 1) {
                x = s - 1 - x;
                y = s - 1 - y;
            }
            std::swap(x, y);
        }
    }
    return d;
}

std::vector<Uv> random_points(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Uv> pts(n);
    for (auto& p : pts) p = {unit(rng), unit(rng)};
    return pts;
}

void hilbert_sort(std::vector<Uv>& pts) {
    std::vector<std::pair<std::uint64_t, Uv>> keyed;
    keyed.reserve(pts.size());
    for (Uv p : pts) {
        keyed.emplace_back(hilbert_index(static_cast<std::uint32_t>(p.u * 65535.0),
                                         static_cast<std::uint32_t>(p.v * 65535.0)),
                           p);
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = keyed[i].second;
}

double time_insertion(const std::vector<Uv>& pts) {
    Triangulation t;
    t.reserve(pts.size());
    const Clock clock;
    for (Uv p : pts) t.insert(p);
    const double s = clock.seconds();
    if (t.num_vertices() != pts.size()) std::printf("  (unexpected vertex count %zu)\n", t.num_vertices());
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc > 1 && std::string(argv[1]) == "--check";
    std::printf("(CPU seconds)\ninsertion, Hilbert order (spatially coherent)\n");
    double prev = 0;
    for (std::size_t n : {10000u, 100000u, 1000000u}) {
        auto pts = random_points(n, 1);
        hilbert_sort(pts);
        double best = 1e300;
        for (int rep = 0; rep < (n < 1000000 ? 3 : 1); ++rep) best = std::min(best, time_insertion(pts));
        std::printf("  n = %8zu  %8.3f s  %6.2f M points/s", n, best, n / best / 1e6);
        if (prev > 0) std::printf("  (time x%.1f for n x10)", best / prev);
        std::printf("\n");
        prev = best;
    }

    std::printf("insertion, random order\n");
    for (std::size_t n : {10000u, 100000u}) {
        const auto pts = random_points(n, 2);
        const double s = time_insertion(pts);
        std::printf("  n = %8zu  %8.3f s  %6.2f M points/s\n", n, s, n / s / 1e6);
    }

    std::printf("constraints, star polygon of 100000 segments inside 100000 random points\n");
    {
        const std::size_t m = 100000;
        Triangulation t;
        t.reserve(2 * m);
        auto inner = random_points(m, 3);
        hilbert_sort(inner);
        for (Uv p : inner) t.insert({p.u * 2 - 1, p.v * 2 - 1});
        std::vector<VertexHandle> ring;
        for (std::size_t k = 0; k < m; ++k) {
            const double a = 2 * std::numbers::pi * static_cast<double>(k) / m;
            const double r = 0.6 + 0.3 * std::sin(37 * a);
            ring.push_back(*t.insert({r * std::cos(a), r * std::sin(a)}));
        }
        const Clock clock;
        for (std::size_t k = 0; k < m; ++k) t.add_constraint(ring[k], ring[(k + 1) % m]);
        const double s = clock.seconds();
        std::printf("  %zu segments  %8.3f s  %6.2f M segments/s\n", m, s, m / s / 1e6);
        if (check) std::printf("  invariants: %s\n", t.check_invariants().empty() ? "ok" : "BROKEN");
    }

    // Long segments through a dense point cloud: each crosses many Delaunay
    // edges, so recovery does real flipping.
    std::printf("constraints, zigzag of 100000 segments through 100000 random points\n");
    {
        const std::size_t m = 100000;
        Triangulation t;
        t.reserve(2 * m + 2);
        auto cloud = random_points(m, 4);
        hilbert_sort(cloud);
        for (Uv p : cloud) t.insert(p);
        std::vector<VertexHandle> chain;
        for (std::size_t k = 0; k <= m; ++k) {
            const double x = static_cast<double>(k) / m;
            chain.push_back(*t.insert({x, k % 2 ? 0.55 : 0.45}));
        }
        std::size_t crossed_edges = 0;
        const Clock clock;
        for (std::size_t k = 0; k < m; ++k) {
            t.add_constraint(chain[k], chain[k + 1]);
            crossed_edges += t.last_destroyed().size();
        }
        const double s = clock.seconds();
        std::printf("  %zu segments  %8.3f s  %6.2f M segments/s  (%zu faces rebuilt)\n", m, s,
                    m / s / 1e6, crossed_edges);
        if (check) std::printf("  invariants: %s\n", t.check_invariants().empty() ? "ok" : "BROKEN");
    }
    return 0;
}
