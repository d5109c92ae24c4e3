// Generated inputs for the surface-tool benchmarks: cube-spheres meshed
// face by face (every seam vertex duplicated, as a face-by-face mesher
// produces them), welded spheres, and spheres with holes.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "core/types.hpp"

namespace tessara::bench {

struct FaceMeshes {
    std::vector<Vec3> vertices;
    std::vector<Tri> triangles;
    std::vector<std::size_t> face_of_triangle;
};

// Six k x k grids on the cube's faces projected to a sphere of radius r
// centred at c, each face with its own (k+1)^2 vertices; outward windings.
inline FaceMeshes cube_sphere(int k, double r = 1.0, Vec3 c = {}) {
    FaceMeshes m;
    const int axes[6][3] = {{0, 1, 2}, {0, 1, 2}, {1, 2, 0}, {1, 2, 0}, {2, 0, 1}, {2, 0, 1}};
    for (int f = 0; f < 6; ++f) {
        const double side = (f % 2 == 0) ? 1.0 : -1.0;
        const std::size_t base = m.vertices.size();
        for (int j = 0; j <= k; ++j) {
            for (int i = 0; i <= k; ++i) {
                double p[3];
                p[axes[f][0]] = -1.0 + 2.0 * i / k;
                p[axes[f][1]] = -1.0 + 2.0 * j / k;
                p[axes[f][2]] = side;
                const double n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
                m.vertices.push_back({c.x + r * p[0] / n, c.y + r * p[1] / n, c.z + r * p[2] / n});
            }
        }
        // Axis triples are cyclic, so (i, j) runs counter-clockwise seen
        // from outside on the +side faces.
        for (int j = 0; j < k; ++j) {
            for (int i = 0; i < k; ++i) {
                const std::size_t a = base + j * (k + 1) + i;
                const std::size_t b = a + 1, d = a + (k + 1), e = d + 1;
                if (side > 0) {
                    m.triangles.push_back({a, b, e});
                    m.triangles.push_back({a, e, d});
                } else {
                    m.triangles.push_back({a, e, b});
                    m.triangles.push_back({a, d, e});
                }
                m.face_of_triangle.push_back(f);
                m.face_of_triangle.push_back(f);
            }
        }
    }
    return m;
}

// Grid resolution giving about `triangles` triangles (12 k^2).
inline int k_for_triangles(double triangles) {
    return std::max(2, static_cast<int>(std::lround(std::sqrt(triangles / 12.0))));
}

// Removes `holes` patches: each a seed triangle plus its grid neighbours
// within `radius` (by centroid distance), leaving multi-edge holes.
inline std::vector<Tri> punch_holes(const std::vector<Vec3>& v, const std::vector<Tri>& t, int holes,
                                    double radius, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, t.size() - 1);
    std::vector<Vec3> centres;
    for (int h = 0; h < holes; ++h) {
        const Tri& s = t[pick(rng)];
        centres.push_back({(v[s[0]].x + v[s[1]].x + v[s[2]].x) / 3, (v[s[0]].y + v[s[1]].y + v[s[2]].y) / 3,
                           (v[s[0]].z + v[s[1]].z + v[s[2]].z) / 3});
    }
    std::vector<Tri> out;
    out.reserve(t.size());
    for (const Tri& tri : t) {
        const Vec3 g{(v[tri[0]].x + v[tri[1]].x + v[tri[2]].x) / 3, (v[tri[0]].y + v[tri[1]].y + v[tri[2]].y) / 3,
                     (v[tri[0]].z + v[tri[1]].z + v[tri[2]].z) / 3};
        bool removed = false;
        for (const Vec3& c : centres) {
            const double dx = g.x - c.x, dy = g.y - c.y, dz = g.z - c.z;
            if (dx * dx + dy * dy + dz * dz < radius * radius) {
                removed = true;
                break;
            }
        }
        if (!removed) out.push_back(tri);
    }
    return out;
}

}  // namespace tessara::bench
