// Edge swapping and Laplacian smoothing phases of the 3-D surface optimiser.
//
// The swap phase is a greedy one-flip-per-iteration search (at most 5 per
// pass) maximising the worse quality of the two triangles of an edge. The
// replacement pair follows the sorted edge key, (a, c, d) and (b, d, c), so on
// a consistently wound patch only edges whose lower-index triangle runs from
// the larger to the smaller endpoint pass the normal test. Smoothing is
// Gauss-Seidel: moves take effect at once within a sweep.
#include <algorithm>
#include <array>
#include <utility>

#include "core/mesh3d/adjacency.hpp"
#include "core/mesh3d/optimize.hpp"
#include "core/mesh3d/surface_reference.hpp"

namespace tessara::mesh3d {

namespace {

constexpr std::size_t kMaxSwaps = 5;
// A swap must raise the worse quality of the pair by more than 1 %.
constexpr double kSwapGain = 1.01;
constexpr std::size_t kSmoothSweeps = 3;
// With a shape a move must raise the worst quality around the vertex by 10 %:
// on a faceted input every move off an input vertex cuts a little volume,
// and the many small gains late in a run add up to a visible loss.
constexpr double kSmoothGain = 1.1;

std::size_t other_corner(const Tri& t, std::size_t a, std::size_t b) {
    for (std::size_t c : t)
        if (c != a && c != b) return c;
    return NONE;
}

Vec3 normal_of(const std::vector<Vec3>& V, const Tri& t) {
    return tri_normal(V[t[0]], V[t[1]], V[t[2]]);
}

}  // namespace

std::size_t swap_phase(const std::vector<Vec3>& V, std::vector<Tri>& T,
                       const ShapeConstraint* shape) {
    std::size_t swaps = 0;
    for (std::size_t iter = 0; iter < kMaxSwaps; ++iter) {
        const Adjacency adj = build_adjacency(V.size(), T);
        const std::vector<char> bnd = boundary_flags(adj);
        bool swapped = false;
        for (std::size_t e = 0; e < edge_count(adj) && !swapped; ++e) {
            const auto tris = edge_tris(adj, e);
            if (tris.size() != 2) continue;
            const auto [a, b] = adj.edge_keys[e];
            const std::size_t t1 = tris[0], t2 = tris[1];
            const std::size_t c = other_corner(T[t1], a, b);
            const std::size_t d = other_corner(T[t2], a, b);
            if (c == NONE || d == NONE || c == d) continue;
            if (bnd[c] && bnd[d]) continue;
            if (find_edge(adj, edge_key(c, d)) != NONE) continue;
            if (shape && is_crease_edge(V, T, adj, e, shape->kind)) continue;
            const double q_old = std::min(tri_quality(V, T[t1]), tri_quality(V, T[t2]));
            const Tri n1{a, c, d};
            const Tri n2{b, d, c};
            if (!(dot(normal_of(V, T[t1]), normal_of(V, n1)) > 0.0) ||
                !(dot(normal_of(V, T[t2]), normal_of(V, n2)) > 0.0))
                continue;
            const double q_new = std::min(tri_quality(V, n1), tri_quality(V, n2));
            if (!(q_new > kSwapGain * q_old)) continue;
            T[t1] = n1;
            T[t2] = n2;
            ++swaps;
            swapped = true;
        }
        if (!swapped) break;
    }
    return swaps;
}

std::size_t smooth_phase(std::vector<Vec3>& V, const std::vector<Tri>& T, std::size_t nb,
                         const ShapeConstraint* shape) {
    const std::size_t n = V.size();
    const Adjacency adj = build_adjacency(n, T);
    const std::vector<char> bnd = boundary_flags(adj);
    // A crease vertex's two neighbours along its crease (NONE when it has
    // not exactly two, which holds it in place).
    std::vector<std::array<std::size_t, 2>> along(shape ? n : 0, {NONE, NONE});
    if (shape) {
        std::vector<std::size_t> count(n, 0);
        for (std::size_t e = 0; e < edge_count(adj); ++e) {
            if (!is_crease_edge(V, T, adj, e, shape->kind)) continue;
            const auto [a, b] = adj.edge_keys[e];
            for (auto [v, w] : {std::pair{a, b}, std::pair{b, a}}) {
                if (count[v] < 2) along[v][count[v]] = w;
                ++count[v];
            }
        }
        for (std::size_t v = 0; v < n; ++v)
            if (count[v] != 2) along[v] = {NONE, NONE};
    }

    // Neighbour sets in CSR form, ascending and without repeats.
    std::vector<std::size_t> off(n + 1, 0);
    for (const Tri& t : T)
        for (std::size_t c : t) off[c + 1] += 2;
    for (std::size_t v = 0; v < n; ++v) off[v + 1] += off[v];
    std::vector<std::size_t> nbr(off[n]);
    {
        std::vector<std::size_t> fill(off.begin(), off.end() - 1);
        for (const Tri& t : T) {
            nbr[fill[t[0]]++] = t[1];
            nbr[fill[t[0]]++] = t[2];
            nbr[fill[t[1]]++] = t[0];
            nbr[fill[t[1]]++] = t[2];
            nbr[fill[t[2]]++] = t[0];
            nbr[fill[t[2]]++] = t[1];
        }
    }
    std::vector<std::size_t> cnt(n, 0);
    for (std::size_t v = 0; v < n; ++v) {
        auto first = nbr.begin() + static_cast<std::ptrdiff_t>(off[v]);
        auto last = nbr.begin() + static_cast<std::ptrdiff_t>(off[v + 1]);
        std::sort(first, last);
        cnt[v] = static_cast<std::size_t>(std::unique(first, last) - first);
    }

    std::size_t moves = 0;
    for (std::size_t sweep = 0; sweep < kSmoothSweeps; ++sweep) {
        for (std::size_t v = 0; v < n; ++v) {
            if (v < nb || bnd[v] || cnt[v] == 0) continue;
            const char kind = shape ? shape->kind[v] : char{kSurfaceVertex};
            if (kind == kCornerVertex) continue;
            if (kind == kCreaseVertex && along[v][0] == NONE) continue;
            Vec3 centroid;
            if (kind == kCreaseVertex) {
                centroid = midpoint(V[along[v][0]], V[along[v][1]]);
            } else {
                Vec3 sum{-0.0, -0.0, -0.0};
                for (std::size_t i = 0; i < cnt[v]; ++i) sum = add(sum, V[nbr[off[v] + i]]);
                const double k = static_cast<double>(cnt[v]);
                centroid = {sum.x / k, sum.y / k, sum.z / k};
            }
            if (centroid == V[v]) continue;
            if (shape) {
                // Only the tangential part of the move is kept before the
                // projection: the normal part is the curvature pull that
                // would drag vertices off the input's fold lines into its
                // facets, shrinking a faceted curved shell.
                const Vec3 d = sub(centroid, V[v]);
                if (kind == kCreaseVertex) {
                    const Vec3 dir = sub(V[along[v][1]], V[along[v][0]]);
                    const double l2 = dot(dir, dir);
                    if (!(l2 > 0.0)) continue;
                    centroid = project_to_crease(shape->ref, add(V[v], scale(dir, dot(d, dir) / l2)));
                } else {
                    Vec3 vn{0, 0, 0};
                    for (std::size_t t : vert_tris(adj, v))
                        vn = add(vn, tri_normal(V[T[t][0]], V[T[t][1]], V[T[t][2]]));
                    const double l2 = dot(vn, vn);
                    if (!(l2 > 0.0)) continue;
                    std::size_t ref_tri = NONE;
                    centroid = project_to_surface(shape->ref, sub(centroid, scale(vn, dot(d, vn) / l2)), &ref_tri);
                    // Landing on the far side of a thin wall is no move.
                    if (ref_tri != NONE && !(dot(shape->ref.unit_normals[ref_tri], vn) > 0.0)) continue;
                }
                if (centroid == V[v]) continue;
            }
            bool ok = true;
            double q_before = 1.0, q_after = 1.0;
            for (std::size_t t : vert_tris(adj, v)) {
                Vec3 p[3], q[3];
                for (std::size_t k = 0; k < 3; ++k) {
                    p[k] = V[T[t][k]];
                    q[k] = T[t][k] == v ? centroid : p[k];
                }
                if (!(dot(tri_normal(p[0], p[1], p[2]), tri_normal(q[0], q[1], q[2])) > 0.0)) {
                    ok = false;
                    break;
                }
                q_before = std::min(q_before, tri_quality(p[0], p[1], p[2]));
                q_after = std::min(q_after, tri_quality(q[0], q[1], q[2]));
            }
            // With a shape only moves that clearly improve the worst triangle
            // around the vertex are worth the volume they cut.
            if (shape && !(q_after > kSmoothGain * q_before)) ok = false;
            if (!ok) continue;
            if (!(centroid == V[v])) ++moves;
            V[v] = centroid;
        }
    }
    return moves;
}

}  // namespace tessara::mesh3d
