#include "driver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/delaunay2d/triangulation.hpp"
#include "core/error.hpp"
#include "core/pool.hpp"
#include "core/predicates/predicates.hpp"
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


double smallest_target(const SizeField& sf) {
    double h_min = std::numeric_limits<double>::infinity();
    for (double h : sf.target_h) h_min = std::min(h_min, h);
    return h_min;
}

// Triangles the size field asks for over the initial mesh: per triangle its
// metric area (metric at the centroid) times the mean of 1 / (area of an
// equilateral triangle of side h) over h sampled at the corners, the edge
// midpoints and the centroid. Samples not above 1e-30 (NaN included: the
// edge ratio treats them alike) count only where no sample of the triangle
// is above it, so a field that is zero, negative or NaN throughout asks for
// unboundedly many while a single zero node does not.
double estimated_triangles(const UvMesh& init, const SizeField& sf) {
    const double unit_area = std::sqrt(3.0) / 4.0;
    double total = 0.0;
    for (const Tri& t : init.triangles) {
        const Uv a = init.vertices[t[0]], b = init.vertices[t[1]], c = init.vertices[t[2]];
        const double area_uv = 0.5 * std::fabs((b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u));
        const Uv g{(a.u + b.u + c.u) / 3.0, (a.v + b.v + c.v) / 3.0};
        const double e = sf.interp(sf.metric_e, g.u, g.v), f = sf.interp(sf.metric_f, g.u, g.v);
        const double gg = sf.interp(sf.metric_g, g.u, g.v);
        const double metric_area = std::sqrt(std::max(std::max(e, 1e-30) * std::max(gg, 1e-30) - f * f, 0.0)) * area_uv;
        if (!(metric_area > 0.0)) continue;
        const Uv samples[7] = {a, b, c, {(a.u + b.u) / 2, (a.v + b.v) / 2}, {(b.u + c.u) / 2, (b.v + c.v) / 2},
                               {(c.u + a.u) / 2, (c.v + a.v) / 2}, g};
        double inv_sum = 0.0;
        int positive = 0;
        bool tiny = false;
        for (const Uv& s : samples) {
            const double h = sf.interp(sf.target_h, s.u, s.v);
            if (!(h > 1e-30)) {
                tiny = true;
                continue;
            }
            inv_sum += 1.0 / (unit_area * h * h);
            ++positive;
        }
        if (positive > 0) {
            total += metric_area * inv_sum / positive;
        } else if (tiny) {
            return std::numeric_limits<double>::infinity();
        }
    }
    return total;
}

[[noreturn]] void refuse_estimate(double estimate, const SizeField& sf) {
    throw MesherError::invalid_input("size field asks for about " + format_count(estimate) +
                                     " triangles, more than the " + std::to_string(kMaxMeshAdaptTriangles) +
                                     " allowed (target_h down to " + format_number(smallest_target(sf)) + ")");
}

[[noreturn]] void refuse_growth(const SizeField& sf) {
    throw MesherError::invalid_input("size field asks for more than the " + std::to_string(kMaxMeshAdaptTriangles) +
                                     " triangles allowed (target_h down to " + format_number(smallest_target(sf)) +
                                     ")");
}

bool run_step(BDSMesh& mesh, const SizeField& sf, const MeshAdaptParams& params, LiveFaces& live) {
    bool changed = false;

    const std::vector<Ranked> split_order = ranked_edges(mesh, sf, live, true);
    // Each split replaces two faces by four.
    std::size_t live_faces = live.ids.size();
    for (const Ranked& e : split_order) {
        if (!still_valid(mesh, e.h) || !(e.ratio > params.split_threshold)) continue;
        if (live_faces + 2 > kMaxMeshAdaptTriangles) refuse_growth(sf);
        const SplitResult res = split_edge_metric(mesh, e.h, sf);
        if (!res.done) continue;
        live_faces += 2;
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

// Even-odd classification of the faces of a triangulation whose constraint
// edges are exactly the loop's segments (split where they pass through
// vertices): faces on the hull start outside unless the hull edge is on
// the loop, and each step across an edge flips the side once for every
// loop segment on that edge (a segment walked there and back, as in a spike,
// flips twice). Pure combinatorics, so rounding cannot put a face on the
// wrong side.
std::vector<char> inside_by_crossings(const std::vector<std::array<delaunay2d::VertexHandle, 3>>& faces,
                                      const std::vector<delaunay2d::VertexHandle>& loop,
                                      const delaunay2d::Triangulation& cdt) {
    using Edge = std::pair<std::size_t, std::size_t>;
    const auto key = [](std::size_t a, std::size_t b) { return a < b ? Edge{a, b} : Edge{b, a}; };
    // Loop segments by undirected edge, with their multiplicity.
    std::vector<Edge> segments;
    for (std::size_t i = 0; i < loop.size(); ++i) {
        const std::size_t a = loop[i], b = loop[(i + 1) % loop.size()];
        if (a != b) segments.push_back(key(a, b));
    }
    std::sort(segments.begin(), segments.end());
    const auto crossings = [&](std::size_t a, std::size_t b) -> int {
        const auto [lo, hi] = std::equal_range(segments.begin(), segments.end(), key(a, b));
        if (lo != hi) return static_cast<int>(hi - lo);
        // A piece of a segment split at a vertex it runs through.
        return cdt.is_constraint(static_cast<delaunay2d::VertexHandle>(a), static_cast<delaunay2d::VertexHandle>(b))
                   ? 1
                   : 0;
    };
    // Face edges: (edge, face, corner index of the edge's start).
    struct Side {
        Edge e;
        std::size_t face;
    };
    std::vector<Side> sides;
    sides.reserve(faces.size() * 3);
    for (std::size_t k = 0; k < faces.size(); ++k) {
        for (int c = 0; c < 3; ++c) sides.push_back({key(faces[k][c], faces[k][(c + 1) % 3]), k});
    }
    std::sort(sides.begin(), sides.end(), [](const Side& x, const Side& y) {
        return x.e != y.e ? x.e < y.e : x.face < y.face;
    });
    constexpr std::size_t UNSET = std::numeric_limits<std::size_t>::max();
    std::vector<std::array<std::size_t, 3>> across(faces.size(), {UNSET, UNSET, UNSET});
    std::vector<std::array<int, 3>> flips(faces.size(), {0, 0, 0});
    std::vector<std::size_t> queue;
    std::vector<char> side(faces.size(), 0);
    std::vector<char> seen(faces.size(), 0);
    for (std::size_t i = 0; i < sides.size();) {
        std::size_t j = i + 1;
        while (j < sides.size() && sides[j].e == sides[i].e) ++j;
        const int flip = crossings(sides[i].e.first, sides[i].e.second) & 1;
        if (j - i == 1) {
            // A hull edge: the outside lies beyond it.
            const std::size_t f = sides[i].face;
            if (!seen[f]) {
                seen[f] = 1;
                side[f] = static_cast<char>(flip);
                queue.push_back(f);
            }
        } else if (j - i == 2) {
            for (std::size_t t = 0; t < 2; ++t) {
                const std::size_t f = sides[i + t].face, g = sides[i + 1 - t].face;
                for (int c = 0; c < 3; ++c) {
                    if (key(faces[f][c], faces[f][(c + 1) % 3]) == sides[i].e) {
                        across[f][c] = g;
                        flips[f][c] = flip;
                    }
                }
            }
        }
        i = j;
    }
    for (std::size_t q = 0; q < queue.size(); ++q) {
        const std::size_t f = queue[q];
        for (int c = 0; c < 3; ++c) {
            const std::size_t g = across[f][c];
            if (g == UNSET || seen[g]) continue;
            seen[g] = 1;
            side[g] = static_cast<char>(side[f] ^ flips[f][c]);
            queue.push_back(g);
        }
    }
    return side;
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
    bool all_segments_added = true;
    for (std::size_t i = 0; i < n; ++i) {
        const VertexHandle a = handles[i];
        const VertexHandle b = handles[(i + 1) % n];
        if (a == b) continue;
        if (!cdt.can_add_constraint(a, b)) {
            all_segments_added = false;
            continue;
        }
        try {
            cdt.add_constraint(a, b);
        } catch (const delaunay2d::ConstraintError&) {
            // can_add_constraint said yes; a disagreement only skips the
            // segment, like a crossing one.
            all_segments_added = false;
        }
    }

    UvMesh out;
    out.vertices.reserve(cdt.num_vertices());
    for (std::size_t v = 0; v < cdt.num_vertices(); ++v) out.vertices.push_back(cdt.vertex(static_cast<VertexHandle>(v)));
    const std::vector<std::array<VertexHandle, 3>> faces = cdt.inner_faces();

    // Which faces are inside. When every segment of the loop is a constraint
    // edge, the even-odd rule is decided combinatorially: a walk from the
    // hull flips sides each time it crosses the loop. The centroid test
    // cannot be trusted there: the centroid of a sliver between wire points
    // that are collinear to rounding (v = 0.1 and 0.09999999999999999) falls
    // on either side of the wire by rounding alone, and a sliver kept outside
    // turns wire segments into interior edges. With crossing segments (some
    // not added) the centroid test of each face decides.
    std::vector<char> inside(faces.size(), 0);
    if (all_segments_added && n >= 3) {
        inside = inside_by_crossings(faces, handles, cdt);
    } else {
        for (std::size_t k = 0; k < faces.size(); ++k) {
            const auto& f = faces[k];
            const Uv a = out.vertices[f[0]], b = out.vertices[f[1]], c = out.vertices[f[2]];
            inside[k] = inside_even_odd(loop, {(a.u + b.u + c.u) / 3.0, (a.v + b.v + c.v) / 3.0});
        }
    }
    for (std::size_t k = 0; k < faces.size(); ++k) {
        if (!inside[k]) continue;
        const auto& f = faces[k];
        const Uv a = out.vertices[f[0]], b = out.vertices[f[1]], c = out.vertices[f[2]];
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
    const std::size_t iterations = std::min(params.max_iterations, kMaxMeshAdaptIterations);
    BDSMesh mesh = load_mesh(init.vertices, init.triangles, sf);
    // Only interior edges are ever split: a mesh without one (a triangle)
    // stays as it is whatever the field asks for.
    const bool can_grow = std::any_of(mesh.half_edges.begin(), mesh.half_edges.end(),
                                      [](const BDSHalfEdge& he) { return he.twin != NONE; });
    if (iterations > 0 && can_grow) {
        const double estimate = estimated_triangles(init, sf);
        if (estimate > static_cast<double>(kMaxMeshAdaptTriangles)) refuse_estimate(estimate, sf);
    }
    // Every vertex of the initial mesh is a point of the wire: flagged from
    // the wire itself, it stays whatever the triangulation made of a
    // near-collinear run of wire points.
    for (BDSVertex& v : mesh.vertices) v.on_boundary = true;
    LiveFaces live;
    for (std::size_t it = 0; it < iterations; ++it) {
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
