// Face meshing throughput in mode "fine" on two generated faces (a unit
// square; a disc of 256 boundary points with three circular holes) at
// targets giving about 1e4, 1e5 and 1e6 triangles. Prints time, triangles
// per second, the smallest angle, the shape-quality spread, and how much of
// the work refinement did before its 50000-insertion cap.
//
// Build: cmake -DTESSARA_BUILD_BENCH=ON ... --target bench_face
// Run:   ./bench_face [max_triangles=1e6]
//        ./bench_face stages <triangles>   (time of each step, unit square)
//        ./bench_face small [calls=1000]    (a small face, many calls)
#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/cdt/refine.hpp"
#include "core/cdt/triangulation.hpp"
#include "core/mesher/face.hpp"

using namespace tessara;
using namespace tessara::mesher;

namespace {

constexpr double PI = 3.141592653589793;

std::vector<Uv> circle(Uv c, double r, std::size_t n, bool clockwise) {
    std::vector<Uv> p;
    for (std::size_t k = 0; k <= n; ++k) {
        double a = 2 * PI * static_cast<double>(k % n) / static_cast<double>(n);
        if (clockwise) a = -a;
        p.push_back({c.u + r * std::cos(a), c.v + r * std::sin(a)});
    }
    return p;
}

struct Domain {
    const char* name;
    FaceInput face;
    double area;
};

std::vector<Domain> domains() {
    std::vector<Domain> d;
    FaceInput sq;
    const std::vector<Uv> s = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int k = 0; k < 4; ++k) sq.boundary_edges.push_back({0, {s[k], s[(k + 1) % 4]}, false});
    d.push_back({"square", sq, 1.0});
    FaceInput disc;
    disc.boundary_edges.push_back({0, circle({0, 0}, 1, 256, false), false});
    const double r = 0.2;
    for (int k = 0; k < 3; ++k) {
        const double a = 2 * PI * k / 3;
        disc.holes.push_back({{0, circle({0.5 * std::cos(a), 0.5 * std::sin(a)}, r, 64, true), false}});
    }
    d.push_back({"disc+3 holes", disc, PI * (1 - 3 * r * r)});
    return d;
}

double angle_at(Uv a, Uv b, Uv c) {
    const double ux = b.u - a.u, uy = b.v - a.v, vx = c.u - a.u, vy = c.v - a.v;
    return std::atan2(std::fabs(ux * vy - uy * vx), ux * vx + uy * vy);
}


// Seconds of process CPU time since `c0`.
double since(std::clock_t c0) { return static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC; }

// Time of each pipeline step for a unit square sampled at its corners, in
// mode "fine" at a target giving about n triangles.
int stages(double n) {
    const double t = std::sqrt(1.0 / (0.4330127018922193 * n));
    cdt::CDTInput in;
    in.target_edge_length = t;
    in.min_angle = 20.0;
    in.vertices = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    in.segments = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
    in.loop_ranges = {{0, 4}};
    const std::clock_t start = std::clock();
    std::clock_t c0 = std::clock();
    cdt::CDT cdt(in);
    cdt.build(in);
    const auto st = cdt::refine::refine(cdt, in);
    std::printf("refine    %8.3f s  (%zu insertions%s)\n", since(c0), st.insertions, st.hit_limit ? ", cap" : "");
    c0 = std::clock();
    cdt::refine::smooth(cdt, 5);
    std::printf("smooth    %8.3f s\n", since(c0));
    c0 = std::clock();
    cdt::CDTOutput out = std::move(cdt).into_output(in);
    std::printf("export    %8.3f s  %zu triangles\n", since(c0), out.triangles.size());
    c0 = std::clock();
    cdt::refine::swap_edges(out, nullptr, nullptr);
    std::printf("swap      %8.3f s\n", since(c0));
    c0 = std::clock();
    cdt::refine::swap_for_valence(out, nullptr);
    std::printf("valence   %8.3f s\n", since(c0));
    c0 = std::clock();
    cdt::refine::split_long_edges(out, nullptr, t, nullptr);
    std::printf("split     %8.3f s  %zu triangles\n", since(c0), out.triangles.size());
    c0 = std::clock();
    cdt::refine::collapse_short_edges(out, nullptr, t);
    std::printf("collapse  %8.3f s  %zu triangles\n", since(c0), out.triangles.size());
    c0 = std::clock();
    out.sanitize();
    std::printf("sanitize  %8.3f s\n", since(c0));
    const double total = since(start);
    std::printf("total     %8.3f s  %zu triangles, %.0f ns per triangle\n", total, out.triangles.size(),
                1e9 * total / static_cast<double>(out.triangles.size()));
    return 0;
}

// A small face meshed many times: a unit square with 10 points per side in
// mode "fine" 0.1 (per-call costs dominate; a steady target for a profiler).
int small(int repeats) {
    FaceInput face;
    const std::vector<Uv> c = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int k = 0; k < 4; ++k) {
        std::vector<Uv> side;
        for (int i = 0; i <= 10; ++i) {
            const double s = i / 10.0;
            side.push_back({c[k].u + (c[(k + 1) % 4].u - c[k].u) * s, c[k].v + (c[(k + 1) % 4].v - c[k].v) * s});
        }
        face.boundary_edges.push_back({static_cast<std::uint64_t>(k), side, false});
    }
    face.mode.value = MeshMode::Fine{0.1};
    std::size_t tris = 0;
    const std::clock_t c0 = std::clock();
    for (int r = 0; r < repeats; ++r) tris += face::mesh_face(face).triangles.size();
    const double secs = since(c0);
    std::printf("%d calls, %zu triangles each, %.1f us per call, %.0f ns per triangle\n", repeats,
                tris / static_cast<std::size_t>(std::max(repeats, 1)), 1e6 * secs / repeats,
                1e9 * secs / static_cast<double>(std::max<std::size_t>(tris, 1)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "stages") return stages(std::atof(argv[2]));
    if (argc > 1 && std::string(argv[1]) == "small") return small(argc > 2 ? std::atoi(argv[2]) : 1000);
    const double max_tris = argc > 1 ? std::atof(argv[1]) : 1e6;
    std::printf("%-13s %9s %9s %9s %11s %12s %8s %8s %8s %10s\n", "domain", "target", "triangles",
                "cpu_s", "tris_per_s", "ns_per_tri", "min_deg", "q<0.5%", "q_mean", "refine_ins");
    for (const Domain& d : domains()) {
        for (double n : {1e4, 1e5, 1e6}) {
            if (n > max_tris) continue;
            // An equilateral triangle of side t covers sqrt(3)/4 t^2.
            const double t = std::sqrt(d.area / (0.4330127018922193 * n));
            FaceInput face = d.face;
            face.mode.value = MeshMode::Fine{t};
            // Process CPU time: the run is single-threaded, and wall time on a
            // shared machine measures the neighbours.
            const std::clock_t c0 = std::clock();
            const FaceOutput out = face::mesh_face(face);
            const double secs = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;

            std::vector<Uv> v;
            {
                auto w = face::collect_wire_vertices(face.boundary_edges).points;
                v.insert(v.end(), w.begin(), w.end());
                for (const auto& h : face.holes) {
                    auto hw = face::collect_wire_vertices(h).points;
                    v.insert(v.end(), hw.begin(), hw.end());
                }
            }
            v.insert(v.end(), out.interior_uv_vertices.begin(), out.interior_uv_vertices.end());
            double min_angle = PI, qsum = 0.0;
            std::size_t low = 0;
            for (const Tri& tr : out.triangles) {
                const Uv a = v[tr[0]], b = v[tr[1]], c = v[tr[2]];
                min_angle = std::min({min_angle, angle_at(a, b, c), angle_at(b, c, a), angle_at(c, a, b)});
                const double q = cdt::refine::triangle_quality_metric(nullptr, a, b, c);
                qsum += q;
                low += q < 0.5;
            }
            const double nt = static_cast<double>(out.triangles.size());

            // How far refinement went before handing over to the split pass
            // (not timed).
            cdt::CDTInput in;
            in.target_edge_length = t;
            in.min_angle = 20.0;
            in.vertices = v;
            in.vertices.resize(out.num_boundary_vertices);
            std::size_t off = 0;
            const auto add_loop = [&](std::size_t count) {
                const std::size_t s = in.segments.size();
                for (std::size_t k = 0; k < count; ++k) in.segments.emplace_back(off + k, off + (k + 1) % count);
                in.loop_ranges.emplace_back(s, s + count);
                off += count;
            };
            add_loop(face::collect_wire_vertices(face.boundary_edges).points.size());
            for (const auto& h : face.holes) add_loop(face::collect_wire_vertices(h).points.size());
            cdt::CDT cdt(in);
            cdt.build(in);
            const auto stats = cdt::refine::refine(cdt, in);

            std::printf("%-13s %9.5f %9zu %9.3f %11.0f %12.1f %8.2f %8.2f %8.3f %9zu%s\n", d.name, t,
                        out.triangles.size(), secs, nt / secs, secs / nt * 1e9,
                        min_angle * 180 / PI, 100.0 * static_cast<double>(low) / nt, qsum / nt,
                        stats.insertions, stats.hit_limit ? "*" : "");
        }
    }
    std::printf("refine_ins: insertions by refinement; * = stopped by the 50000 cap, the split pass did the rest\n");
    return 0;
}
