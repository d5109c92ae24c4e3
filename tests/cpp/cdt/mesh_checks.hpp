// Property checks and small fixtures shared by the face triangulation tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/cdt/types.hpp"
#include "core/types.hpp"

namespace tessara::testing {

// One closed loop per polygon, appended to the input's points and segments.
inline cdt::CDTInput loops(const std::vector<std::vector<Uv>>& polygons) {
    cdt::CDTInput in;
    for (const auto& poly : polygons) {
        const std::size_t p = in.vertices.size(), s = in.segments.size();
        for (std::size_t k = 0; k < poly.size(); ++k) {
            in.vertices.push_back(poly[k]);
            in.segments.emplace_back(p + k, p + (k + 1) % poly.size());
        }
        in.loop_ranges.emplace_back(s, s + poly.size());
    }
    return in;
}

// The unit circle sampled at n points, counter-clockwise.
inline std::vector<Uv> unit_circle(int n) {
    const double pi = 3.141592653589793;
    std::vector<Uv> pts;
    for (int k = 0; k < n; ++k) pts.push_back({std::cos(2 * pi * k / n), std::sin(2 * pi * k / n)});
    return pts;
}

inline double signed_area(const std::vector<Uv>& v, const Tri& t) {
    const Uv a = v[t[0]], b = v[t[1]], c = v[t[2]];
    return 0.5 * ((b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u));
}

inline double total_area(const std::vector<Uv>& v, const std::vector<Tri>& tris) {
    double s = 0.0;
    for (const Tri& t : tris) s += signed_area(v, t);
    return s;
}

// Shoelace area of a closed polygon (positive when counter-clockwise).
inline double polygon_area(const std::vector<Uv>& p) {
    double s = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Uv a = p[i], b = p[(i + 1) % p.size()];
        s += a.u * b.v - b.u * a.v;
    }
    return 0.5 * s;
}

// Empty when every index is valid, every triangle counter-clockwise, no
// triangle repeats, and every edge has one or two triangles, two of them with
// opposite directions; otherwise the first problem found.
inline std::string mesh_problem(const std::vector<Uv>& v, const std::vector<Tri>& tris) {
    std::map<std::pair<std::size_t, std::size_t>, int> directed;
    std::map<Tri, int> keys;
    for (std::size_t i = 0; i < tris.size(); ++i) {
        const Tri& t = tris[i];
        for (std::size_t x : t) {
            if (x >= v.size()) return "triangle " + std::to_string(i) + " has a bad index";
        }
        if (!(signed_area(v, t) > 0)) return "triangle " + std::to_string(i) + " is not ccw";
        Tri k = t;
        std::sort(k.begin(), k.end());
        if (keys[k]++) return "triangle " + std::to_string(i) + " repeats";
        for (int e = 0; e < 3; ++e) {
            if (directed[{t[e], t[(e + 1) % 3]}]++) {
                return "edge " + std::to_string(t[e]) + "-" + std::to_string(t[(e + 1) % 3]) +
                       " used twice in one direction";
            }
        }
    }
    return "";
}

// Longest edge of any triangle.
inline double longest_edge(const std::vector<Uv>& v, const std::vector<Tri>& tris) {
    double m = 0.0;
    for (const Tri& t : tris) {
        for (int e = 0; e < 3; ++e) {
            const Uv a = v[t[e]], b = v[t[(e + 1) % 3]];
            m = std::max(m, std::hypot(b.u - a.u, b.v - a.v));
        }
    }
    return m;
}

// Vertices of edges that have a single triangle.
inline std::vector<std::size_t> border_vertices(const std::vector<Tri>& tris) {
    std::map<std::pair<std::size_t, std::size_t>, int> count;
    for (const Tri& t : tris) {
        for (int e = 0; e < 3; ++e) {
            count[{std::min(t[e], t[(e + 1) % 3]), std::max(t[e], t[(e + 1) % 3])}]++;
        }
    }
    std::vector<std::size_t> out;
    for (const auto& [k, n] : count) {
        if (n == 1) {
            out.push_back(k.first);
            out.push_back(k.second);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// A regular (nx+1) x (ny+1) grid over [0, w] x [0, h], each cell cut by its
// rising diagonal. Vertex (i, j) is j * (nx + 1) + i.
struct Grid {
    std::vector<Uv> vertices;
    std::vector<Tri> triangles;
};

inline Grid make_grid(std::size_t nx, std::size_t ny, double w, double h) {
    Grid g;
    for (std::size_t j = 0; j <= ny; ++j) {
        for (std::size_t i = 0; i <= nx; ++i) {
            g.vertices.push_back({w * static_cast<double>(i) / static_cast<double>(nx),
                                  h * static_cast<double>(j) / static_cast<double>(ny)});
        }
    }
    const auto id = [&](std::size_t i, std::size_t j) { return j * (nx + 1) + i; };
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            g.triangles.push_back({id(i, j), id(i + 1, j), id(i + 1, j + 1)});
            g.triangles.push_back({id(i, j), id(i + 1, j + 1), id(i, j + 1)});
        }
    }
    return g;
}

}  // namespace tessara::testing
