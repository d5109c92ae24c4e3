// Timings of the surface repair tools at three sizes each, with the growth
// exponent between consecutive sizes (1.0 = linear). Times are process CPU
// seconds (best of a few runs), which a shared, oversubscribed machine
// distorts far less than wall time; the tools are single-threaded.
// Build with -DTESSARA_BUILD_BENCH=ON; run ./bench_surface [scale], where
// scale (default 1) multiplies every size.
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/utils/holes.hpp"
#include "core/utils/manifold.hpp"
#include "core/utils/merge.hpp"
#include "core/utils/orient.hpp"
#include "core/utils/refine_surface.hpp"
#include "surface_corpus.hpp"

using namespace tessara;
using namespace tessara::bench;

namespace {

// Returns the smallest process CPU time of `reps` calls to f, in seconds, so runs slowed by other
// load drop out. The 1e300 start is replaced by the first run, and is returned unchanged only when
// reps is 0.
double seconds(const std::function<void()>& f, int reps) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const std::clock_t t0 = std::clock();
        f();
        const std::clock_t t1 = std::clock();
        best = std::min(best, static_cast<double>(t1 - t0) / CLOCKS_PER_SEC);
    }
    return best;
}

struct Row {
    double size;
    double secs;
    std::string note;
};

void report(const char* name, const char* unit, const std::vector<Row>& rows) {
    std::printf("\n%s\n", name);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::printf("  %10.0f %-10s %9.4f s  %8.1f ns/item", rows[i].size, unit, rows[i].secs,
                    rows[i].secs / rows[i].size * 1e9);
        // The growth exponent is log(time ratio) / log(size ratio) against the previous row. For
        // example, 0.01 s at 1e4 items and 0.1 s at 1e5 items give 1.00, while 0.01 s and 1 s give
        // 2.00.
        if (i > 0) {
            std::printf("  growth %.2f",
                        std::log(rows[i].secs / rows[i - 1].secs) / std::log(rows[i].size / rows[i - 1].size));
        }
        std::printf("  %s\n", rows[i].note.c_str());
    }
}

// Builds a cube-sphere of about `triangles` triangles and merges its duplicated seam vertices.
// face_of_triangle is left as cube_sphere built it.
FaceMeshes welded_sphere(double triangles, double r = 1.0, Vec3 c = {}) {
    FaceMeshes m = cube_sphere(k_for_triangles(triangles), r, c);
    utils::SurfaceMesh w = utils::merge_vertices(m.vertices, m.triangles);
    m.vertices = std::move(w.vertices);
    m.triangles = std::move(w.triangles);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    const double sizes[3] = {1e4 * scale, 1e5 * scale, 1e6 * scale};

    {
        std::vector<Row> rows;
        for (double n : sizes) {
            // 6 (k+1)^2 vertices, seams duplicated.
            const int k = std::max(2, static_cast<int>(std::lround(std::sqrt(n / 6.0))) - 1);
            const FaceMeshes m = cube_sphere(k);
            std::size_t out = 0;
            const double s = seconds([&] { out = utils::merge_vertices(m.vertices, m.triangles).vertices.size(); }, 3);
            rows.push_back({double(m.vertices.size()), s, std::to_string(out) + " vertices kept"});
        }
        report("merge_vertices (face-by-face cube-sphere)", "vertices", rows);
    }

    {
        std::vector<Row> rows;
        std::mt19937 rng(3);
        for (double n : sizes) {
            // One solid: outer shell, a cavity shell inside it, two shells
            // beside it; windings randomised per triangle.
            std::vector<Vec3> v;
            utils::FaceTriangles faces;
            const struct {
                double share, r;
                Vec3 c;
            } shells[4] = {{0.55, 10, {0, 0, 0}}, {0.15, 2, {1, 1, 1}}, {0.15, 1, {20, 0, 0}}, {0.15, 1, {-20, 0, 0}}};
            for (int s = 0; s < 4; ++s) {
                const FaceMeshes m = welded_sphere(n * shells[s].share, shells[s].r, shells[s].c);
                const std::size_t base = v.size();
                v.insert(v.end(), m.vertices.begin(), m.vertices.end());
                for (std::size_t t = 0; t < m.triangles.size(); ++t) {
                    // Each shell's indices are shifted past the vertices of the shells appended
                    // before it.
                    Tri tri = {m.triangles[t][0] + base, m.triangles[t][1] + base, m.triangles[t][2] + base};
                    // About one triangle in three has two corners swapped, which reverses its
                    // winding.
                    if (rng() % 3 == 0) std::swap(tri[1], tri[2]);
                    // The key s * 6 + cube face gives each shell its own six faces, 24 in all.
                    faces[s * 6 + m.face_of_triangle[t] % 6].push_back(tri);
                }
            }
            const utils::SolidFaceTriangles in = {{0, faces}};
            std::size_t total = 0;
            for (const auto& [f, t] : faces) total += t.size();
            const double s = seconds([&] { utils::fix_normals_bfs(v, in); }, 2);
            rows.push_back({double(total), s, "4 shells, 24 faces"});
        }
        report("fix_normals_bfs (one solid, 4 shells incl. a cavity)", "triangles", rows);
    }

    {
        std::vector<Row> fill_rows, clean_rows;
        std::mt19937 rng(5);
        for (double n : sizes) {
            const FaceMeshes m = welded_sphere(n);
            // This is the grid spacing of a cube face (side 2 over k cells) before projection. For
            // n = 1e4, k = 29 and h ≈ 0.069, so each hole below has a radius of about 0.17.
            const double h = 2.0 / k_for_triangles(n);
            std::vector<Tri> holed = punch_holes(m.vertices, m.triangles, 40, 2.5 * h, 9);
            std::vector<Tri> messy = holed;
            // The sliver vertices go into a copy, so the hole filler is timed on the original
            // vertex list while cleanup gets the extended one.
            std::vector<Vec3> mv = m.vertices;
            // 1% reversed duplicates and 0.5% sliver triangles on existing
            // edges (crowding them to three triangles).
            for (std::size_t t = 0; t < holed.size(); t += 100) messy.push_back({holed[t][0], holed[t][2], holed[t][1]});
            for (std::size_t t = 50; t < holed.size(); t += 200) {
                const Vec3& a = mv[holed[t][0]];
                const Vec3& b = mv[holed[t][1]];
                // The new vertex is the edge's midpoint scaled by 0.999 toward the origin, which
                // is the sphere's centre.
                mv.push_back({(a.x + b.x) / 2 * 0.999, (a.y + b.y) / 2 * 0.999, (a.z + b.z) / 2 * 0.999});
                // The edge is listed as (t1, t0), the reverse of the direction its existing
                // triangle runs along it.
                messy.push_back({holed[t][1], holed[t][0], mv.size() - 1});
            }
            std::size_t added = 0;
            // Counts the triangles returned beyond the holed input, reported as the fan triangles
            // added.
            double s = seconds([&] { added = utils::fill_boundary_holes(m.vertices, holed).size() - holed.size(); }, 3);
            fill_rows.push_back({double(holed.size()), s, std::to_string(added) + " fan triangles"});
            std::size_t out = 0;
            s = seconds([&] { out = utils::cleanup_non_manifold(mv, messy).size(); }, 2);
            clean_rows.push_back({double(messy.size()), s, std::to_string(out) + " triangles out"});
        }
        report("fill_boundary_holes (sphere with 40 multi-edge holes)", "triangles", fill_rows);
        report("cleanup_non_manifold (holes + 1% duplicates + 0.5% crowded edges)", "triangles", clean_rows);
    }

    {
        std::vector<Row> rows;
        // Refinement starts from one fixed sphere at the smallest size. Its rows vary the
        // edge-length limit instead of the input.
        const FaceMeshes m = welded_sphere(1e4 * scale);
        // This is the cube-face cell diagonal 2 sqrt(2) / k before projection; k = 29 at scale 1
        // gives h ≈ 0.0975.
        const double h = 2.0 * std::sqrt(2.0) / k_for_triangles(1e4 * scale);  // longest grid edge, about
        for (int passes = 1; passes <= 3; ++passes) {
            // The limit halves per row with a 5% margin: at k = 29 the limits are about 0.0512,
            // 0.0256 and 0.0128.
            const double limit = h / std::pow(2.0, passes) * 1.05;
            std::size_t out = 0;
            const double s = seconds(
                [&] { out = utils::refine_surface_to_edge_length(m.vertices, m.triangles, limit).triangles.size(); }, 2);
            // Rows are sized by the output triangle count, so ns/item and growth are per output
            // triangle.
            rows.push_back({double(out), s, "from " + std::to_string(m.triangles.size()) + " triangles"});
        }
        report("refine_surface_to_edge_length (output size)", "triangles", rows);
    }
    return 0;
}
