// Small meshes shared by the surface-tool tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <vector>

#include "core/types.hpp"

namespace tessara::utils::testing {

inline double signed_volume(const std::vector<Vec3>& v, const std::vector<Tri>& tris) {
    double vol = 0.0;
    for (const Tri& t : tris) {
        const Vec3& a = v[t[0]];
        const Vec3& b = v[t[1]];
        const Vec3& c = v[t[2]];
        vol += (a.x * (b.y * c.z - b.z * c.y) + a.y * (b.z * c.x - b.x * c.z) +
                a.z * (b.x * c.y - b.y * c.x)) /
               6.0;
    }
    return vol;
}

// Directed-edge counts: a consistently wound closed surface uses every
// directed edge exactly once and its reverse exactly once.
inline bool consistently_closed(const std::vector<Tri>& tris) {
    std::map<std::pair<std::size_t, std::size_t>, int> directed;
    for (const Tri& t : tris) {
        for (int k = 0; k < 3; ++k) ++directed[{t[k], t[(k + 1) % 3]}];
    }
    for (const auto& [e, n] : directed) {
        if (n != 1) return false;
        const auto it = directed.find({e.second, e.first});
        if (it == directed.end() || it->second != 1) return false;
    }
    return true;
}

inline std::array<std::size_t, 3> key(const Tri& t) {
    std::array<std::size_t, 3> k = t;
    std::sort(k.begin(), k.end());
    return k;
}

// Tetrahedron with outward windings (positive volume).
inline std::vector<Vec3> tet_vertices(double s = 1.0, Vec3 o = {}) {
    return {{o.x, o.y, o.z}, {o.x + s, o.y, o.z}, {o.x, o.y + s, o.z}, {o.x, o.y, o.z + s}};
}
inline std::vector<Tri> tet_triangles(std::size_t base = 0) {
    return {{base + 0, base + 2, base + 1},
            {base + 0, base + 1, base + 3},
            {base + 0, base + 3, base + 2},
            {base + 1, base + 2, base + 3}};
}

// Unit cube [0,1]^3 (or scaled and shifted), outward windings; triangles
// 2f, 2f+1 make the square face f; face 0 is z = 0.
inline std::vector<Vec3> cube_vertices(double s = 1.0, Vec3 o = {}) {
    std::vector<Vec3> v;
    for (int i = 0; i < 8; ++i) {
        v.push_back({o.x + s * (i & 1), o.y + s * ((i >> 1) & 1), o.z + s * ((i >> 2) & 1)});
    }
    return v;
}
inline std::vector<Tri> cube_triangles(std::size_t base = 0) {
    const std::size_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    std::vector<Tri> t;
    for (const auto& q : quads) {
        t.push_back({base + q[0], base + q[1], base + q[2]});
        t.push_back({base + q[0], base + q[2], base + q[3]});
    }
    return t;
}

}  // namespace tessara::utils::testing
