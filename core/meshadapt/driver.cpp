#include "driver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/delaunay2d/triangulation.hpp"
#include "core/pool.hpp"
#include "ops.hpp"

namespace tessara::meshadapt {

namespace {

// Live faces in ascending index order, refreshed incrementally: faces only
// ever get appended or flagged, so one refresh costs the previous live count
// plus the faces created since, not every face the run has ever made.
struct LiveFaces {
    std::vector<std::size_t> ids;
    std::size_t seen = 0;

    void refresh(const BDSMesh& mesh) {
        std::size_t keep = 0;
        for (std::size_t f : ids) {
            if (!mesh.faces[f].deleted) ids[keep++] = f;
        }
        ids.resize(keep);
        for (std::size_t f = seen; f < mesh.faces.size(); ++f) {
            if (!mesh.faces[f].deleted) ids.push_back(f);
        }
        seen = mesh.faces.size();
    }
};

// One half-edge per interior edge, in half-edge index order: the lower-index
// half of each twin pair. Face f owns half-edges 3f..3f+2 and twins are
// symmetric between live faces, so this equals taking every unmarked live
// half-edge with a twin in a walk over all half-edges and marking its twin.
std::vector<std::size_t> interior_edges(const BDSMesh& mesh, LiveFaces& live) {
    live.refresh(mesh);
    std::vector<std::size_t> out;
    out.reserve(live.ids.size() * 3 / 2 + 1);
    for (std::size_t f : live.ids) {
        const std::size_t h0 = mesh.faces[f].half_edge;
        for (std::size_t h = h0; h < h0 + 3; ++h) {
            const std::size_t t = mesh.half_edges[h].twin;
            if (t != NONE && h < t) out.push_back(h);
        }
    }
    return out;
}

bool still_valid(const BDSMesh& mesh, std::size_t h) {
    const BDSHalfEdge& he = mesh.half_edges[h];
    return he.face != NONE && !mesh.faces[he.face].deleted && he.twin != NONE;
}

struct Ranked {
    std::size_t h;
    double ratio;
};

// Ratios are computed once per sweep: an edge that survives earlier edits of
// the same sweep keeps both end points where they were, so its ratio cannot
// change. NaN ratios (from a NaN metric) sort last and never pass a threshold.
std::vector<Ranked> ranked_edges(const BDSMesh& mesh, const SizeField& sf, LiveFaces& live, bool largest_first) {
    std::vector<Ranked> out;
    for (std::size_t h : interior_edges(mesh, live)) out.push_back({h, edge_length_ratio(mesh, sf, h)});
    std::stable_sort(out.begin(), out.end(), [largest_first](const Ranked& a, const Ranked& b) {
        if (std::isnan(a.ratio) || std::isnan(b.ratio)) return !std::isnan(a.ratio) && std::isnan(b.ratio);
        return largest_first ? a.ratio > b.ratio : a.ratio < b.ratio;
    });
    return out;
}

BDSMesh load_mesh(const std::vector<Uv>& vertices, const std::vector<Tri>& triangles, const SizeField& sf) {
    BDSMesh mesh = BDSMesh::from_triangles(vertices, triangles);
    for (BDSVertex& v : mesh.vertices) {
        v.xyz = {v.uv.u, v.uv.v, 0.0};
        v.size = sf.interp(sf.target_h, v.uv.u, v.uv.v);
    }
    return mesh;
}

bool run_step(BDSMesh& mesh, const SizeField& sf, const MeshAdaptParams& params, LiveFaces& live) {
    bool changed = false;

    for (const Ranked& e : ranked_edges(mesh, sf, live, true)) {
        if (!still_valid(mesh, e.h) || !(e.ratio > params.split_threshold)) continue;
        const SplitResult res = split_edge_metric(mesh, e.h, sf);
        if (!res.done) continue;
        BDSVertex& m = mesh.vertices[res.vertex];
        m.size = sf.interp(sf.target_h, m.uv.u, m.uv.v);
        changed = true;
    }

    for (const Ranked& e : ranked_edges(mesh, sf, live, false)) {
        if (!still_valid(mesh, e.h) || !(e.ratio < params.collapse_threshold)) continue;
        const BDSHalfEdge& he = mesh.half_edges[e.h];
        const std::size_t r = mesh.vertices[he.origin].on_boundary ? mesh.destination(e.h) : he.origin;
        if (collapse_edge(mesh, e.h, r)) changed = true;
    }

    for (std::size_t h : interior_edges(mesh, live)) {
        if (still_valid(mesh, h) && swap_edge_with_sf(mesh, h, sf)) changed = true;
    }

    const std::size_t nv = mesh.vertices.size();
    for (std::size_t v = 0; v < nv; ++v) {
        const BDSVertex& vx = mesh.vertices[v];
        if (vx.half_edge == NONE || vx.on_boundary) continue;
        if (!smooth_vertex_metric(mesh, v, sf)) smooth_vertex(mesh, v);
    }
    return changed;
}

bool inside_even_odd(const std::vector<Uv>& poly, Uv c) {
    const std::size_t n = poly.size();
    bool inside = false;
    for (std::size_t i = 0; i < n; ++i) {
        const Uv pi = poly[i];
        const Uv pj = poly[i == 0 ? n - 1 : i - 1];
        if ((pi.v > c.v) != (pj.v > c.v)) {
            const double u = pi.u + (c.v - pi.v) * (pj.u - pi.u) / (pj.v - pi.v);
            if (u > c.u) inside = !inside;
        }
    }
    return inside;
}

}  // namespace

double edge_length_ratio(const BDSMesh& mesh, const SizeField& sf, std::size_t h) {
    const Uv p = mesh.vertices[mesh.half_edges[h].origin].uv;
    const Uv q = mesh.vertices[mesh.destination(h)].uv;
    const double hm = sf.interp(sf.target_h, (p.u + q.u) / 2.0, (p.v + q.v) / 2.0);
    if (!(hm > 1e-30)) return std::numeric_limits<double>::max();
    return edge_metric_length(sf, p, q) / hm;
}

UvMesh build_initial_cdt(const std::vector<Uv>& boundary) {
    using delaunay2d::Triangulation;
    using delaunay2d::VertexHandle;
    Triangulation cdt;
    // The loop as the triangulation accepted it: a refused point is dropped,
    // which joins its neighbours directly, both for the constraints and for
    // the inside test.
    std::vector<VertexHandle> handles;
    std::vector<Uv> loop;
    for (const Uv& p : boundary) {
        const auto vh = cdt.insert(p);
        if (!vh) continue;
        handles.push_back(*vh);
        loop.push_back(p);
    }
    const std::size_t n = handles.size();
    for (std::size_t i = 0; i < n; ++i) {
        const VertexHandle a = handles[i];
        const VertexHandle b = handles[(i + 1) % n];
        if (a == b || !cdt.can_add_constraint(a, b)) continue;
        try {
            cdt.add_constraint(a, b);
        } catch (const delaunay2d::ConstraintError&) {
            // can_add_constraint said yes; a disagreement only skips the
            // segment, like a crossing one.
        }
    }

    UvMesh out;
    out.vertices.reserve(cdt.num_vertices());
    for (std::size_t v = 0; v < cdt.num_vertices(); ++v) out.vertices.push_back(cdt.vertex(static_cast<VertexHandle>(v)));
    for (const auto& f : cdt.inner_faces()) {
        const Uv a = out.vertices[f[0]], b = out.vertices[f[1]], c = out.vertices[f[2]];
        const Uv centroid{(a.u + b.u + c.u) / 3.0, (a.v + b.v + c.v) / 3.0};
        if (!inside_even_odd(loop, centroid)) continue;
        const double d = (b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u);
        if (d > 0.0) {
            out.triangles.push_back({f[0], f[1], f[2]});
        } else if (d < 0.0) {
            out.triangles.push_back({f[0], f[2], f[1]});
        }
    }
    return out;
}

UvMesh meshadapt_init(const std::vector<Uv>& boundary, const SizeField& sf) {
    if (boundary.size() < 3) return {};
    UvMesh init = build_initial_cdt(boundary);
    if (init.triangles.empty()) return init;
    return load_mesh(init.vertices, init.triangles, sf).to_triangles();
}

UvMesh mesh_face_meshadapt(const std::vector<Uv>& boundary, const SizeField& sf, const MeshAdaptParams& params) {
    if (boundary.size() < 3) return {};
    UvMesh init = build_initial_cdt(boundary);
    if (init.triangles.empty()) return init;
    BDSMesh mesh = load_mesh(init.vertices, init.triangles, sf);
    LiveFaces live;
    for (std::size_t it = 0; it < params.max_iterations; ++it) {
        if (!run_step(mesh, sf, params, live)) break;
    }
    return mesh.to_triangles();
}

bool meshadapt_step(BDSMesh& mesh, const SizeField& sf, const MeshAdaptParams& params) {
    LiveFaces live;
    return run_step(mesh, sf, params, live);
}

StepResult meshadapt_face_step(const std::vector<Uv>& vertices, const std::vector<Tri>& triangles,
                               const SizeField& sf, const MeshAdaptParams& params) {
    BDSMesh mesh = load_mesh(vertices, triangles, sf);
    const bool changed = meshadapt_step(mesh, sf, params);
    UvMesh out = mesh.to_triangles();
    return {std::move(out.vertices), std::move(out.triangles), changed};
}

std::vector<UvMesh> mesh_faces_meshadapt_parallel(const std::vector<std::pair<std::vector<Uv>, SizeField>>& faces,
                                                  const MeshAdaptParams& params) {
    return pool::parallel_map<UvMesh>(faces.size(), [&](std::size_t i) {
        return mesh_face_meshadapt(faces[i].first, faces[i].second, params);
    });
}

}  // namespace tessara::meshadapt
