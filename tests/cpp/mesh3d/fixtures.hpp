// Small generated surfaces for the mesh3d tests.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <random>
#include <set>
#include <vector>

#include "core/mesh3d/adjacency.hpp"
#include "core/types.hpp"

namespace mesh3d_test {

using tessara::Tri;
using tessara::Vec3;

struct Surface {
    std::vector<Vec3> V;
    std::vector<Tri> T;
    std::size_t ring = 0;  // the boundary ring is numbered first: 0 .. ring-1
};

// (nx+1) x (ny+1) lattice over [0,1]^2, interior points jittered by up to
// `jitter` cells, lifted to z = bump * sin(pi x) sin(pi y); triangles are
// counter-clockwise seen from +z, with random cell diagonals.
inline Surface grid(std::size_t nx, std::size_t ny, double jitter, unsigned seed, double bump) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double pi = 3.14159265358979323846;
    auto on_ring = [&](std::size_t i, std::size_t j) { return i == 0 || j == 0 || i == nx || j == ny; };
    std::vector<std::size_t> id((nx + 1) * (ny + 1));
    Surface s;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t j = 0; j <= ny; ++j) {
            for (std::size_t i = 0; i <= nx; ++i) {
                if (on_ring(i, j) != (pass == 0)) continue;
                double x = double(i) / double(nx), y = double(j) / double(ny);
                if (pass == 1) {
                    x += jitter * u(rng) / double(nx);
                    y += jitter * u(rng) / double(ny);
                }
                id[j * (nx + 1) + i] = s.V.size();
                s.V.push_back({x, y, bump * std::sin(pi * x) * std::sin(pi * y)});
            }
        }
        if (pass == 0) s.ring = s.V.size();
    }
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t a = id[j * (nx + 1) + i], b = id[j * (nx + 1) + i + 1];
            const std::size_t c = id[(j + 1) * (nx + 1) + i + 1], d = id[(j + 1) * (nx + 1) + i];
            if (rng() & 1) {
                s.T.push_back({a, b, c});
                s.T.push_back({a, c, d});
            } else {
                s.T.push_back({a, b, d});
                s.T.push_back({b, c, d});
            }
        }
    }
    return s;
}

// Open cylinder of radius 1 with `nr` vertices per ring and `nz` + 1 rings
// over height `height`; the seam at angle 0 is shared (periodic).
inline Surface cylinder(std::size_t nr, std::size_t nz, double height) {
    const double pi = 3.14159265358979323846;
    Surface s;
    for (std::size_t j = 0; j <= nz; ++j)
        for (std::size_t k = 0; k < nr; ++k) {
            const double th = 2.0 * pi * double(k) / double(nr);
            s.V.push_back({std::cos(th), std::sin(th), height * double(j) / double(nz)});
        }
    for (std::size_t j = 0; j < nz; ++j)
        for (std::size_t k = 0; k < nr; ++k) {
            const std::size_t a = j * nr + k, b = j * nr + (k + 1) % nr;
            const std::size_t c = b + nr, d = a + nr;
            s.T.push_back({a, b, c});
            s.T.push_back({a, c, d});
        }
    return s;
}

inline Tri sorted(Tri t) {
    std::sort(t.begin(), t.end());
    return t;
}

// Every triangle valid, with distinct corners, and no two with one vertex set.
inline bool well_formed(const std::vector<Vec3>& V, const std::vector<Tri>& T) {
    std::set<Tri> keys;
    for (const Tri& t : T) {
        for (std::size_t c : t)
            if (c >= V.size()) return false;
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return false;
        if (!keys.insert(sorted(t)).second) return false;
    }
    return true;
}

inline double normal_z(const std::vector<Vec3>& V, const Tri& t) {
    return tessara::mesh3d::tri_normal(V[t[0]], V[t[1]], V[t[2]]).z;
}

// A closed fan: vertex 0 in the centre, the ring counter-clockwise around it.
inline Surface fan(Vec3 centre, const std::vector<Vec3>& ring) {
    Surface s;
    s.V.push_back(centre);
    s.V.insert(s.V.end(), ring.begin(), ring.end());
    for (std::size_t i = 0; i < ring.size(); ++i) s.T.push_back({0, 1 + i, 1 + (i + 1) % ring.size()});
    return s;
}

// Rings for the smoothing fan cases: a square, and a dart whose centroid lies
// beyond the link edges near (1.1, +-0.05), so moving there folds a triangle.
inline const std::vector<Vec3> kSquareRing{{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}};
inline const std::vector<Vec3> kDartRing{{1, -1, 0}, {1.1, -0.05, 0}, {4, -0.02, 0}, {4, 0.02, 0},
                                         {1.1, 0.05, 0}, {1, 1, 0},  {-1, 1, 0},    {-1, -1, 0}};

}  // namespace mesh3d_test
