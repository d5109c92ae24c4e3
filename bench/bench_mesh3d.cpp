// Benchmarks of the 3-D surface optimisers on generated surfaces:
//   optimize_mesh_3d on a lifted sphere band (latitude-longitude grid,
//   protected boundary rings first) with per-vertex targets varying 4x over
//   the height; collapse_periodic_mesh_3d on a cylinder with a seam and one
//   narrow column per ring plus random angular jitter.
// Prints time per size, quality histograms and edge-length / target ratios.
// Usage: bench_mesh3d [scale]  (scale multiplies the triangle counts)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "core/mesh3d/adjacency.hpp"
#include "core/mesh3d/optimize.hpp"

using namespace tessara;
using namespace tessara::mesh3d;

namespace {

const double kPi = 3.14159265358979323846;

// Generated surface: V holds positions, T holds triangles indexing V, H holds one target per
// vertex, and nb counts the leading vertices of V that are boundary. seam_cylinder leaves H empty
// and nb at zero.
struct Band {
    std::vector<Vec3> V;
    std::vector<Tri> T;
    std::vector<double> H;
    std::size_t nb = 0;
};

// nu x nv cells over longitude [0, 2pi) and latitude [-75, 75] degrees.
Band sphere_band(std::size_t nu, std::size_t nv) {
    Band b;
    // Maps grid position (row j, column i) to its vertex index, because vertices are emitted in
    // two passes rather than in row order.
    std::vector<std::size_t> id((nv + 1) * nu);
    // Pass 0 emits only the two ring rows (j = 0 and j = nv), and pass 1 emits the interior rows,
    // so the ring vertices occupy indices [0, nb). For example, nu = 4 and nv = 2 give rings 0..7,
    // nb = 8, and the middle row 8..11.
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t j = 0; j <= nv; ++j) {
            const bool ring = j == 0 || j == nv;
            if (ring != (pass == 0)) continue;
            const double lat = (-75.0 + 150.0 * double(j) / double(nv)) * kPi / 180.0;
            for (std::size_t i = 0; i < nu; ++i) {
                const double lon = 2.0 * kPi * double(i) / double(nu);
                id[j * nu + i] = b.V.size();
                const Vec3 p{std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
                b.V.push_back(p);
            }
            // Pass 0 visits j = nv last, so at this point both rings are in and nb = 2 nu.
            if (pass == 0 && j == nv) b.nb = b.V.size();
        }
    // Each cell splits into two triangles, so the band has 2 nu nv triangles. The (i + 1) % nu
    // wrap closes each row onto its first column, so no seam vertices are duplicated.
    for (std::size_t j = 0; j < nv; ++j)
        for (std::size_t i = 0; i < nu; ++i) {
            const std::size_t a = id[j * nu + i], c = id[j * nu + (i + 1) % nu];
            const std::size_t d = id[(j + 1) * nu + (i + 1) % nu], e = id[(j + 1) * nu + i];
            b.T.push_back({a, c, d});
            b.T.push_back({a, d, e});
        }
    // Targets from 0.5x to 2x the longitude spacing at the equator (4x range).
    const double h0 = 2.0 * kPi / double(nu);
    // Target grows linearly with z: z = 0 gives 1.25 h0. The band stops at ±75 degrees, so z stays
    // within about ±0.966 and the targets span about 0.53 h0 to 1.97 h0 rather than the full 0.5
    // to 2.
    for (const Vec3& p : b.V) b.H.push_back(h0 * (0.5 + 1.5 * (p.z + 1.0) / 2.0));
    return b;
}

Band seam_cylinder(std::size_t nr, std::size_t nz, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jit(-0.3, 0.3);
    Band b;
    const double step = 2.0 * kPi / double(nr);
    for (std::size_t j = 0; j <= nz; ++j)
        for (std::size_t k = 0; k < nr; ++k) {
            // Column 0 sits exactly on angle 0, the seam. The other columns are jittered by up to
            // 0.3 of a step, with fresh random values on every ring.
            double th = step * (double(k) + (k == 0 ? 0.0 : jit(rng)));
            // jit(rng) was already drawn for k = 1 before this override, so the random sequence of
            // the remaining columns does not change.
            if (k == 1) th = 0.05 * step;  // narrow column next to the seam
            b.V.push_back({std::cos(th), std::sin(th), 2.0 * kPi * double(j) / double(nz) * 0.5});
        }
    for (std::size_t j = 0; j < nz; ++j)
        for (std::size_t k = 0; k < nr; ++k) {
            // Vertex j nr + k is column k of ring j, and adding nr steps to the same column one
            // ring up. The % nr wrap closes each ring, giving 2 nr nz triangles.
            const std::size_t a = j * nr + k, c = j * nr + (k + 1) % nr;
            b.T.push_back({a, c, c + nr});
            b.T.push_back({a, c + nr, a + nr});
        }
    return b;
}

void quality_histogram(const char* label, const std::vector<Vec3>& V, const std::vector<Tri>& T) {
    std::size_t bins[10] = {};
    double worst = 1.0, sum = 0.0;
    for (const Tri& t : T) {
        const double q = tri_quality(V, t);
        // Bins q by tenths, and the clamp puts q = 1.0 in the last bin. For example, q = 0.37
        // lands in bin 3.
        ++bins[std::min<std::size_t>(9, static_cast<std::size_t>(q * 10.0))];
        worst = std::min(worst, q);
        sum += q;
    }
    std::printf("    %-7s quality: min %.3f mean %.3f  deciles", label, worst, sum / double(T.size()));
    for (std::size_t k : bins) std::printf(" %5.1f%%", 100.0 * double(k) / double(T.size()));
    std::printf("\n");
}

void ratio_histogram(const char* label, const std::vector<Vec3>& V, const std::vector<Tri>& T,
                     const std::vector<Vec3>& V0, const std::vector<double>& H0) {
    // Target of an output vertex: that of the nearest input row by height
    // (targets depend on z only).
    auto target = [&](const Vec3& p) { return H0[0] / (0.5 + 1.5 * (V0[0].z + 1.0) / 2.0) * (0.5 + 1.5 * (p.z + 1.0) / 2.0); };
    // Bin i counts ratios below edges[i] and at or above edges[i-1]. For example, r = 1.2 passes
    // 0.5, 0.7 and 1.0 and stops at 1.4, so it lands in bin 3.
    const double edges[] = {0.5, 0.7, 1.0, 1.4, 2.0};
    std::size_t bins[6] = {};
    std::size_t n = 0;
    const Adjacency adj = build_adjacency(V.size(), T);
    for (const EdgeKey& k : adj.edge_keys) {
        // Compares each edge length with the mean of its two endpoint targets. The lambda recovers
        // h0 by dividing H0[0] by its z factor and reapplies the sphere_band formula at p.z, so V0
        // and H0 must be non-empty and come from sphere_band.
        const double r = distance(V[k.a], V[k.b]) / ((target(V[k.a]) + target(V[k.b])) * 0.5);
        std::size_t i = 0;
        while (i < 5 && r >= edges[i]) ++i;
        ++bins[i];
        ++n;
    }
    std::printf("    %-7s length/target: <0.5 %5.1f%%  0.5-0.7 %5.1f%%  0.7-1 %5.1f%%  1-1.4 %5.1f%%  1.4-2 %5.1f%%  >2 %5.1f%%\n",
                label, 100.0 * bins[0] / n, 100.0 * bins[1] / n, 100.0 * bins[2] / n, 100.0 * bins[3] / n,
                100.0 * bins[4] / n, 100.0 * bins[5] / n);
}

// Process CPU time: the machine is shared, and the optimisers are single-threaded.
double seconds_since(std::clock_t t0) { return double(std::clock() - t0) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    std::printf("optimize_mesh_3d, sphere band, targets varying 4x, 3 passes\n");
    double prev = 0.0;
    for (std::size_t tris : {25000, 50000, 100000}) {
        // sphere_band(2n, n) yields 4 n^2 triangles. For example, 100000 at scale 1 gives n = 158
        // and 99856 triangles.
        const auto n = static_cast<std::size_t>(std::sqrt(double(tris) * scale / 4.0));
        const Band b = sphere_band(2 * n, n);
        const Mesh3DOptInput in{b.V, b.T, b.H, b.nb, 3, 0.3};
        const std::clock_t t0 = std::clock();
        const Mesh3DResult out = optimize_mesh_3d(in);
        const double s = seconds_since(t0);
        // Only the first size ends its line here; later sizes append their time ratio to the
        // previous size first.
        std::printf("  %7zu triangles -> %7zu: %.3f s%s", b.T.size(), out.triangles.size(), s,
                    prev > 0 ? "" : "\n");
        if (prev > 0) std::printf("  (x%.2f vs previous size)\n", s / prev);
        prev = s;
        // Compares the nominal size rather than the actual count, so the histograms are printed
        // for the largest case at any scale.
        if (tris == 100000) {
            quality_histogram("before", b.V, b.T);
            quality_histogram("after", out.vertices, out.triangles);
            ratio_histogram("before", b.V, b.T, b.V, b.H);
            ratio_histogram("after", out.vertices, out.triangles, b.V, b.H);
        }
    }
    std::printf("collapse_periodic_mesh_3d, cylinder with seam, 3 passes\n");
    prev = 0.0;
    for (std::size_t tris : {25000, 50000, 100000}) {
        // seam_cylinder(n, n) yields 2 n^2 triangles. For example, 100000 gives n = 223 and 99458
        // triangles.
        const auto n = static_cast<std::size_t>(std::sqrt(double(tris) * scale / 2.0));
        const Band b = seam_cylinder(n, n, 7);
        const CollapsePeriodicInput in{b.V, b.T, 3, 0.7};
        const std::clock_t t0 = std::clock();
        const Mesh3DResult out = collapse_periodic_mesh_3d(in);
        const double s = seconds_since(t0);
        std::printf("  %7zu triangles -> %7zu: %.3f s", b.T.size(), out.triangles.size(), s);
        if (prev > 0) std::printf("  (x%.2f vs previous size)", s / prev);
        std::printf("\n");
        prev = s;
        if (tris == 100000) {
            quality_histogram("before", b.V, b.T);
            quality_histogram("after", out.vertices, out.triangles);
        }
    }
    return 0;
}
