#include "core/volume/steiner.hpp"

#include <algorithm>
#include <cmath>

#include "core/volume/predicates3d.hpp"

namespace tessara::volume {

using predicates3d::orient_3d;

namespace {

// Dense simplex for: maximise z[n-1] subject to A z <= b, z >= 0, with b >= 0
// (the origin is feasible, so one phase suffices). Bland's rule keeps it from
// cycling. Returns the solution, empty when the iteration cap is reached.
std::vector<double> simplex_max_last(const std::vector<std::vector<double>>& A, const std::vector<double>& b,
                                     std::size_t n) {
    const std::size_t m = A.size(), cols = n + m + 1;
    std::vector<std::vector<double>> T(m + 1, std::vector<double>(cols, 0.0));
    std::vector<std::size_t> basis(m);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) T[i][j] = A[i][j];
        T[i][n + i] = 1;
        T[i][cols - 1] = b[i];
        basis[i] = n + i;
    }
    T[m][n - 1] = -1;  // objective row holds -c
    constexpr double EPS = 1e-12;
    for (int iter = 0; iter < 2000; ++iter) {
        std::size_t enter = cols;
        for (std::size_t j = 0; j + 1 < cols; ++j)
            if (T[m][j] < -EPS) {
                enter = j;
                break;
            }
        if (enter == cols) {
            std::vector<double> z(n, 0.0);
            for (std::size_t i = 0; i < m; ++i)
                if (basis[i] < n) z[basis[i]] = T[i][cols - 1];
            return z;
        }
        std::size_t leave = m;
        double best = 0;
        for (std::size_t i = 0; i < m; ++i) {
            if (T[i][enter] <= EPS) continue;
            const double r = T[i][cols - 1] / T[i][enter];
            if (leave == m || r < best - EPS || (r <= best + EPS && basis[i] < basis[leave])) {
                leave = i;
                best = r;
            }
        }
        if (leave == m) return {};  // unbounded: cannot happen with the box rows
        const double piv = T[leave][enter];
        for (double& x : T[leave]) x /= piv;
        for (std::size_t i = 0; i <= m; ++i) {
            if (i == leave || T[i][enter] == 0) continue;
            const double f = T[i][enter];
            for (std::size_t j = 0; j < cols; ++j) T[i][j] -= f * T[leave][j];
        }
        basis[leave] = enter;
    }
    return {};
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
    std::vector<std::vector<double>> A;
    std::vector<double> b;
    for (const auto& f : faces) {
        const Vec3 a = local(f[0]), p = local(f[1]), q = local(f[2]);
        const Vec3 u{p.x - a.x, p.y - a.y, p.z - a.z}, v{q.x - a.x, q.y - a.y, q.z - a.z};
        Vec3 w{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
        const double len = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
        if (!(len > 0)) continue;  // a flat face bounds nothing; the exact test below still holds it
        w = {w.x / len, w.y / len, w.z / len};
        A.push_back({w.x, w.y, w.z, 1.0});
        b.push_back(w.x * a.x + w.y * a.y + w.z * a.z + SHIFT * (w.x + w.y + w.z) + M);
        if (b.back() < 0) return std::nullopt;  // outside the normalised range: cannot happen
    }
    for (int j = 0; j < 3; ++j) {
        std::vector<double> row(4, 0.0);
        row[j] = 1;
        A.push_back(row);
        b.push_back(2 * SHIFT);
    }
    A.push_back({0, 0, 0, 1});
    b.push_back(M + 1);
    const auto z = simplex_max_last(A, b, 4);
    if (z.empty()) return std::nullopt;
    if (depth) *depth = (z[3] - M) * s;
    return Vec3{c.x + (z[0] - SHIFT) * s, c.y + (z[1] - SHIFT) * s, c.z + (z[2] - SHIFT) * s};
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
