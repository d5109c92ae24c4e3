// Small generated point sets and closed boundaries shared by the volume tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/types.hpp"

namespace tessara::volume::testing {

inline std::vector<Vec3> random_points(std::size_t n, std::uint64_t seed, double scale = 1.0) {
    std::vector<Vec3> pts;
    std::uint64_t s = seed * 2862933555777941757ULL + 3037000493ULL;
    auto next = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    };
    for (std::size_t i = 0; i < n; ++i) pts.push_back({next() * scale, next() * scale, next() * scale});
    return pts;
}

// Regular nx*ny*nz grid with unit spacing: every cell is cospherical.
inline std::vector<Vec3> grid_points(int nx, int ny, int nz) {
    std::vector<Vec3> pts;
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j)
            for (int k = 0; k < nz; ++k) pts.push_back({double(i), double(j), double(k)});
    return pts;
}

struct Surface {
    std::vector<Vec3> vertices;
    std::vector<Tri> triangles;  // outward, counter-clockwise seen from outside
};

// Axis-aligned box [lo, hi] with each face an n x n grid of squares, two
// triangles each; vertices shared along edges.
inline Surface box_surface(Vec3 lo, Vec3 hi, int n) {
    Surface s;
    auto vid = [&](int i, int j, int k) -> std::size_t {
        const Vec3 p{lo.x + (hi.x - lo.x) * i / n, lo.y + (hi.y - lo.y) * j / n,
                     lo.z + (hi.z - lo.z) * k / n};
        for (std::size_t v = 0; v < s.vertices.size(); ++v)
            if (s.vertices[v] == p) return v;
        s.vertices.push_back(p);
        return s.vertices.size() - 1;
    };
    // For each of the six faces: fixed axis, its value (0 or n), and the two
    // running axes ordered so that (u x v) points outward.
    struct FaceSpec {
        int fixed, val, ua, va;
    };
    const FaceSpec faces[6] = {{0, 0, 2, 1}, {0, 1, 1, 2}, {1, 0, 0, 2},
                               {1, 1, 2, 0}, {2, 0, 1, 0}, {2, 1, 0, 1}};
    for (const FaceSpec& f : faces) {
        for (int a = 0; a < n; ++a) {
            for (int b = 0; b < n; ++b) {
                std::size_t q[4];
                const int da[4] = {0, 1, 1, 0}, db[4] = {0, 0, 1, 1};
                for (int c = 0; c < 4; ++c) {
                    int ijk[3];
                    ijk[f.fixed] = f.val * n;
                    ijk[f.ua] = a + da[c];
                    ijk[f.va] = b + db[c];
                    q[c] = vid(ijk[0], ijk[1], ijk[2]);
                }
                s.triangles.push_back({q[0], q[1], q[2]});
                s.triangles.push_back({q[0], q[2], q[3]});
            }
        }
    }
    return s;
}

// UV sphere of radius r around c.
inline Surface sphere_surface(Vec3 c, double r, int rings, int segs) {
    Surface s;
    const double pi = 3.14159265358979323846;
    s.vertices.push_back({c.x, c.y, c.z + r});
    for (int i = 1; i < rings; ++i) {
        const double th = pi * i / rings;
        for (int j = 0; j < segs; ++j) {
            const double ph = 2 * pi * j / segs;
            s.vertices.push_back({c.x + r * std::sin(th) * std::cos(ph), c.y + r * std::sin(th) * std::sin(ph),
                                  c.z + r * std::cos(th)});
        }
    }
    s.vertices.push_back({c.x, c.y, c.z - r});
    const std::size_t south = s.vertices.size() - 1;
    auto ring = [&](int i, int j) -> std::size_t { return 1 + (i - 1) * segs + ((j % segs) + segs) % segs; };
    for (int j = 0; j < segs; ++j) s.triangles.push_back({0, ring(1, j), ring(1, j + 1)});
    for (int i = 1; i + 1 < rings; ++i) {
        for (int j = 0; j < segs; ++j) {
            s.triangles.push_back({ring(i, j), ring(i + 1, j), ring(i + 1, j + 1)});
            s.triangles.push_back({ring(i, j), ring(i + 1, j + 1), ring(i, j + 1)});
        }
    }
    for (int j = 0; j < segs; ++j) s.triangles.push_back({south, ring(rings - 1, j + 1), ring(rings - 1, j)});
    return s;
}

// The UV sphere with every vertex moved radially by a deterministic few
// percent: no cocircular quads, so its faces are generic.
inline Surface bumpy_sphere(Vec3 c, double r, int rings, int segs) {
    Surface s = sphere_surface(c, r, rings, segs);
    for (std::size_t i = 0; i < s.vertices.size(); ++i) {
        const double f = 1.0 + 0.03 * std::sin(12.9898 * double(i) + 4.1414) ;
        Vec3& p = s.vertices[i];
        p = {c.x + (p.x - c.x) * f, c.y + (p.y - c.y) * f, c.z + (p.z - c.z) * f};
    }
    return s;
}

// Appends `b` to `a` (indices shifted), optionally with reversed winding.
inline void append_surface(Surface& a, const Surface& b, bool reversed) {
    const std::size_t off = a.vertices.size();
    a.vertices.insert(a.vertices.end(), b.vertices.begin(), b.vertices.end());
    for (const Tri& t : b.triangles)
        a.triangles.push_back(reversed ? Tri{t[0] + off, t[2] + off, t[1] + off}
                                       : Tri{t[0] + off, t[1] + off, t[2] + off});
}

// Torus around the z axis: major radius R, minor r.
inline Surface torus_surface(double R, double r, int nu, int nv) {
    Surface s;
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            const double u = 2 * pi * i / nu, v = 2 * pi * j / nv;
            s.vertices.push_back({(R + r * std::cos(v)) * std::cos(u), (R + r * std::cos(v)) * std::sin(u),
                                  r * std::sin(v)});
        }
    auto id = [&](int i, int j) -> std::size_t { return std::size_t(((i + nu) % nu) * nv + (j + nv) % nv); };
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            s.triangles.push_back({id(i, j), id(i + 1, j), id(i + 1, j + 1)});
            s.triangles.push_back({id(i, j), id(i + 1, j + 1), id(i, j + 1)});
        }
    return s;
}

// L-shaped prism: [0,4]x[0,4]x[0,2] minus [2,4]x[2,4]x[0,2], outward wound.
inline Surface l_shape() {
    Surface s;
    const double xy[6][2] = {{0, 0}, {4, 0}, {4, 2}, {2, 2}, {2, 4}, {0, 4}};
    for (double z : {0.0, 2.0})
        for (auto& p : xy) s.vertices.push_back({p[0], p[1], z});
    const Tri bottom[4] = {{0, 2, 1}, {0, 3, 2}, {0, 5, 3}, {3, 5, 4}};
    for (const Tri& t : bottom) {
        s.triangles.push_back(t);
        s.triangles.push_back({t[0] + 6, t[2] + 6, t[1] + 6});
    }
    for (std::size_t i = 0; i < 6; ++i) {
        const std::size_t j = (i + 1) % 6;
        s.triangles.push_back({i, j, j + 6});
        s.triangles.push_back({i, j + 6, i + 6});
    }
    return s;
}

// Signed enclosed volume (outward windings count positive).
inline double enclosed_volume(const Surface& s) {
    double v = 0;
    for (const Tri& t : s.triangles) {
        const Vec3 &a = s.vertices[t[0]], &b = s.vertices[t[1]], &c = s.vertices[t[2]];
        v += (a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x)) / 6;
    }
    return v;
}

}  // namespace tessara::volume::testing
