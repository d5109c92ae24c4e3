// MeshAdapt timing: per-iteration cost and per output triangle at three sizes
// of two corpora (see bench_meshadapt.hpp). Build with
// -DTESSARA_BUILD_BENCH=ON; run bench_meshadapt [repeats].
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/meshadapt/bds.hpp"
#include "core/meshadapt/driver.hpp"
#include "bench_meshadapt.hpp"

using namespace tessara;
using namespace tessara::meshadapt;

namespace {

// Wall-clock seconds on the steady clock; only differences between two calls carry meaning.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// First counts the driver's iterations in one untimed run, including the final unchanged step.
// Each timed repeat then measures init alone and the full mesh_face_meshadapt, keeping the best of
// each. The difference is spread over the counted iterations, which assumes the full call runs
// init plus the same steps.
void run(const bench::Case& c, int repeats) {
    const MeshAdaptParams params{};
    // Iterations the driver runs (it stops after the first unchanged one).
    std::size_t iterations = 0;
    {
        const UvMesh init = meshadapt_init(c.boundary, c.field);
        BDSMesh mesh = BDSMesh::from_triangles(init.vertices, init.triangles);
        while (iterations < params.max_iterations) {
            ++iterations;
            if (!meshadapt_step(mesh, c.field, params)) break;
        }
    }
    double best_total = 1e300, best_init = 1e300;
    std::size_t tris = 0;
    for (int r = 0; r < repeats; ++r) {
        double t0 = now();
        meshadapt_init(c.boundary, c.field);
        best_init = std::min(best_init, now() - t0);
        t0 = now();
        const UvMesh out = mesh_face_meshadapt(c.boundary, c.field, params);
        best_total = std::min(best_total, now() - t0);
        tris = out.triangles.size();
    }
    const double per_iter = (best_total - best_init) / double(iterations);
    std::printf("%-16s tris %7zu  iters %2zu  total %8.2f ms  per iteration %8.2f ms  per triangle %6.2f us\n",
                c.name.c_str(), tris, iterations, best_total * 1e3, per_iter * 1e3, best_total / double(tris) * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
    // Three scales of the anisotropic square, then the flower case with h0 halving at each size.
    for (double s : {1.0, 2.0, 4.0}) run(bench::square_case(s), repeats);
    for (double h0 : {0.02, 0.01, 0.005}) run(bench::flower_case(h0), repeats);
}
