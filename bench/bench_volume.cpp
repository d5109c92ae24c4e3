// Volume benchmarks: Delaunay3D on random points and BCC lattices at three
// sizes (points per second), and mesh_volume on generated closed boundaries
// (tetrahedra per second, faces_failed, quality histogram).
// Build with -DTESSARA_BUILD_BENCH=ON; run ./bench_volume [max_points]
// [delaunay] (the second argument skips mesh_volume).
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/volume/delaunay3d.hpp"
#include "core/volume/optimize.hpp"
#include "core/volume/volume.hpp"

using namespace tessara;
using namespace tessara::volume;

namespace {

// Process CPU time: the work is single-threaded (except the inside filter)
// and the machine may be shared, so wall time would overstate it.
double now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// A xorshift64 generator with shifts 13, 7 and 17 and a fixed seed, so every run gets the same
// points. The top 53 bits divided by 2^53 give coordinates in [0, 1).
std::vector<Vec3> random_points(std::size_t n) {
    std::vector<Vec3> p;
    std::uint64_t s = 88172645463325252ULL;
    auto next = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    };
    for (std::size_t i = 0; i < n; ++i) p.push_back({next(), next(), next()});
    return p;
}

std::vector<Vec3> bcc_points(std::size_t n) {
    // Builds two k^3 grids, the second offset by half a cell, with k = floor(cbrt(n / 2)). For n =
    // 1e4, k = 17, giving 9826 points, slightly fewer than n.
    const int k = static_cast<int>(std::cbrt(n / 2.0));
    std::vector<Vec3> p;
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j)
            for (int l = 0; l < k; ++l) p.push_back({double(i), double(j), double(l)});
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j)
            for (int l = 0; l < k; ++l) p.push_back({i + 0.5, j + 0.5, l + 0.5});
    return p;
}

// UV sphere of radius 1 with about n vertices.
VolumeInput sphere(int rings, int segs, double h) {
    // Vertex layout: the north pole is at 0, rings 1 to rings - 1 hold segs vertices each, and the
    // south pole comes last, 2 + (rings - 1) * segs in all.
    VolumeInput in;
    const double pi = 3.14159265358979323846;
    in.boundary_vertices.push_back({0, 0, 1});
    for (int i = 1; i < rings; ++i)
        for (int j = 0; j < segs; ++j) {
            const double th = pi * i / rings, ph = 2 * pi * j / segs;
            in.boundary_vertices.push_back({std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)});
        }
    in.boundary_vertices.push_back({0, 0, -1});
    const std::size_t south = in.boundary_vertices.size() - 1;
    // Gives the index of column j on ring i; j % segs wraps j = segs back to column 0 so each ring
    // closes.
    auto r = [&](int i, int j) -> std::size_t { return 1 + (i - 1) * segs + (j % segs); };
    // The caps are fans round the poles, the south one with its corners in reverse order. Traced
    // at phi = 0, every triangle's normal points away from the centre.
    for (int j = 0; j < segs; ++j) in.boundary_triangles.push_back({0, r(1, j), r(1, j + 1)});
    for (int i = 1; i + 1 < rings; ++i)
        for (int j = 0; j < segs; ++j) {
            in.boundary_triangles.push_back({r(i, j), r(i + 1, j), r(i + 1, j + 1)});
            in.boundary_triangles.push_back({r(i, j), r(i + 1, j + 1), r(i, j + 1)});
        }
    for (int j = 0; j < segs; ++j) in.boundary_triangles.push_back({south, r(rings - 1, j + 1), r(rings - 1, j)});
    in.target_edge_length = h;
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    // Delaunay sizes run 1e4, 1e5, 1e6 and so on up to max_n, so a max_n below 10000 skips them
    // all.
    const std::size_t max_n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    std::printf("Delaunay3D (single thread, CPU seconds; construction only)\n");
    for (const char* kind : {"random", "bcc"}) {
        for (std::size_t n = 10000; n <= max_n; n *= 10) {
            const auto pts = kind[0] == 'r' ? random_points(n) : bcc_points(n);
            const double t0 = now();
            // Only construction falls between t0 and t1; extracting the tetrahedra comes after.
            Delaunay3D d(pts);
            const double t1 = now();
            const auto tets = d.extract_tets();
            std::printf("  ours   %-6s n=%8zu  %7.3f s  %10.0f points/s  %zu tets\n", kind, pts.size(), t1 - t0,
                        pts.size() / (t1 - t0), tets.size());
            std::fflush(stdout);
        }
    }
    if (argc > 2 && std::string(argv[2]) == "delaunay") return 0;
    std::printf("mesh_volume on a unit sphere\n");
    for (double h : {0.2, 0.1, 0.05}) {
        // rings = ceil(pi / h) keeps meridian spacing near h, and segs = 2 rings keeps equator
        // spacing 2 pi / segs near h too. For h = 0.2 this gives 16 rings, 32 segments, 482
        // vertices and 960 triangles.
        const int rings = static_cast<int>(std::ceil(3.14159 / h)), segs = 2 * rings;
        const VolumeInput in = sphere(rings, segs, h);
        const double t0 = now();
        const VolumeOutput out = mesh_volume(in);
        const double t1 = now();
        // Tetrahedra are looked up in the boundary vertices followed by the interior ones.
        std::vector<Vec3> P = in.boundary_vertices;
        P.insert(P.end(), out.interior_vertices.begin(), out.interior_vertices.end());
        int hist[5] = {0, 0, 0, 0, 0};
        for (const Tet& t : out.tetrahedra) {
            const double q = tet_quality(P[t[0]], P[t[1]], P[t[2]], P[t[3]]);
            // Five bins of width 0.2; the min keeps q = 1 in the last bin. For example, q = 0.45
            // goes to bin 2.
            hist[std::min(4, static_cast<int>(q * 5))]++;
        }
        std::printf("  h=%.2f  %zu boundary tris  %zu tets  %.3f s  %.0f tets/s  faces recovered %zu failed %zu  "
                    "quality [0,.2,.4,.6,.8,1]: %d %d %d %d %d\n",
                    h, in.boundary_triangles.size(), out.tetrahedra.size(), t1 - t0,
                    out.tetrahedra.size() / (t1 - t0), out.boundary_recovery_stats.faces_recovered,
                    out.boundary_recovery_stats.faces_failed, hist[0], hist[1], hist[2], hist[3], hist[4]);
    }
    return 0;
}
