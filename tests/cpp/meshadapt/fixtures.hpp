// Small meshes and size fields shared by the MeshAdapt tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "core/meshadapt/bds.hpp"
#include "core/meshadapt/ops.hpp"
#include "core/size_field.hpp"

namespace tessara::meshadapt::testing {

// A field over [0, w] x [0, h] sampled on an nu x nv grid by callbacks.
inline SizeField field(std::size_t nu, std::size_t nv, double w, double h,
                       const std::function<double(double, double)>& target,
                       const std::function<double(double, double)>& e,
                       const std::function<double(double, double)>& f,
                       const std::function<double(double, double)>& g) {
    SizeField sf;
    sf.nu = nu;
    sf.nv = nv;
    sf.u_min = 0.0;
    sf.u_max = w;
    sf.v_min = 0.0;
    sf.v_max = h;
    for (std::size_t j = 0; j < nv; ++j) {
        for (std::size_t i = 0; i < nu; ++i) {
            const double u = nu > 1 ? w * static_cast<double>(i) / static_cast<double>(nu - 1) : 0.0;
            const double v = nv > 1 ? h * static_cast<double>(j) / static_cast<double>(nv - 1) : 0.0;
            sf.target_h.push_back(target(u, v));
            sf.metric_e.push_back(e(u, v));
            sf.metric_f.push_back(f(u, v));
            sf.metric_g.push_back(g(u, v));
        }
    }
    return sf;
}

// Constant target and metric.
inline SizeField uniform(double target, double e = 1.0, double f = 0.0, double g = 1.0) {
    const auto c = [](double x) { return [x](double, double) { return x; }; };
    return field(2, 2, 1.0, 1.0, c(target), c(e), c(f), c(g));
}

// (n+1) x (n+1) points over [0, size]^2, each cell cut by the diagonal from
// its lower-left corner; counter-clockwise.
inline BDSMesh grid(std::size_t n, double size = 1.0) {
    std::vector<Uv> pts;
    std::vector<Tri> tris;
    for (std::size_t j = 0; j <= n; ++j) {
        for (std::size_t i = 0; i <= n; ++i) {
            pts.push_back({size * static_cast<double>(i) / static_cast<double>(n),
                           size * static_cast<double>(j) / static_cast<double>(n)});
        }
    }
    const auto id = [n](std::size_t i, std::size_t j) { return j * (n + 1) + i; };
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            tris.push_back({id(i, j), id(i + 1, j), id(i + 1, j + 1)});
            tris.push_back({id(i, j), id(i + 1, j + 1), id(i, j + 1)});
        }
    }
    return BDSMesh::from_triangles(pts, tris);
}

// Centre vertex 0 with the given ring (counter-clockwise), one face per ring
// edge; closed fan when `closed`.
inline BDSMesh fan(const std::vector<Uv>& ring, bool closed = true) {
    std::vector<Uv> pts{{0.0, 0.0}};
    pts.insert(pts.end(), ring.begin(), ring.end());
    std::vector<Tri> tris;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i + (closed ? 0 : 1) < n; ++i) tris.push_back({0, 1 + i, 1 + (i + 1) % n});
    return BDSMesh::from_triangles(pts, tris);
}

inline std::vector<Uv> regular_ring(std::size_t n) {
    std::vector<Uv> ring;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n);
        ring.push_back({std::cos(a), std::sin(a)});
    }
    return ring;
}

// The half-edge running from a to b, or NONE.
inline std::size_t find_half_edge(const BDSMesh& mesh, std::size_t a, std::size_t b) {
    for (const BDSHalfEdge& he : mesh.half_edges) {
        if (!mesh.faces[he.face].deleted && he.origin == a && mesh.destination(he.id) == b) return he.id;
    }
    return NONE;
}

}  // namespace tessara::meshadapt::testing
