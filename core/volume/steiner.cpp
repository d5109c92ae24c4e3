#include "core/volume/steiner.hpp"

#include <algorithm>
#include <cmath>

#include "core/volume/predicates3d.hpp"

namespace tessara::volume {

using predicates3d::orient_3d;

namespace {

// Simplex for: maximise z[3] subject to A z <= b, z >= 0, with b >= 0 (the
// origin is feasible, so one phase suffices), on the rows of A (four
// coefficients each) in `D` and b in `R`, both overwritten. Bland's rule
// keeps it from cycling. Kept as a dictionary: of the tableau's columns only
// the four non-basic ones carry anything (a basic column is a unit vector),
// so a pivot costs four entries per row rather than a row of the whole
// tableau; the pivots and their arithmetic are the full tableau's.
// Empty when the iteration cap is reached.
constexpr std::size_t N = 4;

std::optional<std::array<double, N>> simplex_max_last(std::vector<double>& D, std::vector<double>& R) {
    const std::size_t m = R.size();
    thread_local std::vector<std::size_t> basis;
    basis.resize(m);
    for (std::size_t i = 0; i < m; ++i) basis[i] = N + i;
    std::array<std::size_t, N> nonbasic{0, 1, 2, 3};
    std::array<double, N> cost{0, 0, 0, -1};  // the objective row holds -c
    constexpr double EPS = 1e-12;
    for (int iter = 0; iter < 2000; ++iter) {
        std::size_t e = N;
        for (std::size_t k = 0; k < N; ++k)
            if (cost[k] < -EPS && (e == N || nonbasic[k] < nonbasic[e])) e = k;
        if (e == N) {
            std::array<double, N> z{};
            for (std::size_t i = 0; i < m; ++i)
                if (basis[i] < N) z[basis[i]] = R[i];
            return z;
        }
        std::size_t leave = m;
        double best = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const double a = D[i * N + e];
            if (a <= EPS) continue;
            const double r = R[i] / a;
            if (leave == m || r < best - EPS || (r <= best + EPS && basis[i] < basis[leave])) {
                leave = i;
                best = r;
            }
        }
        if (leave == m) return std::nullopt;  // unbounded: cannot happen with the box rows
        // Column e now holds the leaving variable, whose column was the
        // pivot row's unit vector.
        double* L = &D[leave * N];
        const double piv = L[e];
        for (std::size_t k = 0; k < N; ++k) L[k] /= piv;
        L[e] = 1.0 / piv;
        R[leave] /= piv;
        auto eliminate = [&](double* row, double* rhs) {
            const double f = row[e];
            if (f == 0) return;
            const double leaving = 0.0 - f * L[e];
            for (std::size_t k = 0; k < N; ++k) row[k] -= f * L[k];
            row[e] = leaving;
            if (rhs) *rhs -= f * R[leave];
        };
        for (std::size_t i = 0; i < m; ++i)
            if (i != leave) eliminate(&D[i * N], &R[i]);
        eliminate(cost.data(), nullptr);
        std::swap(basis[leave], nonbasic[e]);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Vec3> deepest_point(const std::vector<Vec3>& P, const std::vector<std::array<std::size_t, 3>>& faces,
                                  double* depth) {
    if (faces.size() < 4) return std::nullopt;
    // Relative coordinates: centre on the vertices' centroid, unit radius, so
    // the program reads the same at every model scale and position.
    Vec3 c{0, 0, 0};
    std::size_t count = 0;
    for (const auto& f : faces)
        for (std::size_t v : f) c = {c.x + P[v].x, c.y + P[v].y, c.z + P[v].z}, ++count;
    c = {c.x / double(count), c.y / double(count), c.z / double(count)};
    double s = 0;
    for (const auto& f : faces)
        for (std::size_t v : f) {
            const double dx = P[v].x - c.x, dy = P[v].y - c.y, dz = P[v].z - c.z;
            s = std::max(s, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
    if (!(s > 0) || !std::isfinite(s)) return std::nullopt;
    auto local = [&](std::size_t v) { return Vec3{(P[v].x - c.x) / s, (P[v].y - c.y) / s, (P[v].z - c.z) / s}; };

    // Variables y = x + 1.5 (x the point, inside the unit ball's box
    // widened) and t' = t + M (t the distance to the nearest face plane):
    // maximise t subject to w.x + t <= w.f0 per face (w the outward unit
    // normal), shifted so the origin is feasible.
    constexpr double SHIFT = 1.5, M = 5.0;
    // Kept per thread: the sliver pass asks for thousands of small programs.
    thread_local std::vector<double> D, R;
    D.clear();
    R.clear();
    for (const auto& f : faces) {
        const Vec3 a = local(f[0]), p = local(f[1]), q = local(f[2]);
        const Vec3 u{p.x - a.x, p.y - a.y, p.z - a.z}, v{q.x - a.x, q.y - a.y, q.z - a.z};
        Vec3 w{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
        const double len = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
        if (!(len > 0)) continue;  // a flat face bounds nothing; the exact test below still holds it
        w = {w.x / len, w.y / len, w.z / len};
        D.insert(D.end(), {w.x, w.y, w.z, 1.0});
        R.push_back(w.x * a.x + w.y * a.y + w.z * a.z + SHIFT * (w.x + w.y + w.z) + M);
        if (R.back() < 0) return std::nullopt;  // outside the normalised range: cannot happen
    }
    for (int j = 0; j < 3; ++j) {
        D.insert(D.end(), {j == 0 ? 1.0 : 0.0, j == 1 ? 1.0 : 0.0, j == 2 ? 1.0 : 0.0, 0.0});
        R.push_back(2 * SHIFT);
    }
    D.insert(D.end(), {0.0, 0.0, 0.0, 1.0});
    R.push_back(M + 1);
    const auto z = simplex_max_last(D, R);
    if (!z) return std::nullopt;
    const std::array<double, N>& x = *z;
    if (depth) *depth = (x[3] - M) * s;
    return Vec3{c.x + (x[0] - SHIFT) * s, c.y + (x[1] - SHIFT) * s, c.z + (x[2] - SHIFT) * s};
}

std::optional<Vec3> kernel_point(const std::vector<Vec3>& P, const std::vector<std::array<std::size_t, 3>>& faces) {
    double depth = 0;
    const auto p = deepest_point(P, faces, &depth);
    if (!p || !(depth > 0)) return std::nullopt;
    for (const auto& f : faces)
        if (!(orient_3d(P[f[0]], P[f[1]], P[f[2]], *p) < 0)) return std::nullopt;
    return p;
}

void drop_unreferenced_points(std::vector<Vec3>& points, std::vector<Tet>& tets, std::size_t first) {
    if (first >= points.size()) return;
    std::vector<std::size_t> remap(points.size() - first, NONE);
    for (const Tet& t : tets)
        for (std::size_t v : t)
            if (v >= first && v < points.size()) remap[v - first] = 0;
    std::size_t next = first;
    for (std::size_t i = 0; i < remap.size(); ++i) {
        if (remap[i] == NONE) continue;
        points[next] = points[first + i];
        remap[i] = next++;
    }
    points.resize(next);
    for (Tet& t : tets)
        for (std::size_t& v : t)
            if (v >= first) v = remap[v - first];
}

}  // namespace tessara::volume
