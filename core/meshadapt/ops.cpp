/*
 * Implements the local edits and measures that mesh adaptation applies to a half-edge mesh: metric
 * lengths and shape quality from the size field, edge split at the metric midpoint, quality-driven
 * flip, edge collapse, and plain and metric smoothing. Each topological edit runs in the same
 * order: read the affected half-edges and the twins across the region's border, soft-delete the
 * old faces, append new triangles, pair new half-edges with each other and then with the
 * remembered outer twins, and finally repoint vertex half-edges with fix_vertex_he. Records are
 * only appended or flagged deleted, never erased, so stored indices stay valid across edits.
 */
#include "ops.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

namespace tessara::meshadapt {

namespace {

double cross(Uv a, Uv b) { return a.u * b.v - a.v * b.u; }
Uv sub(Uv a, Uv b) { return {a.u - b.u, a.v - b.v}; }
// Twice the signed area of a, b, c; a=(0,0), b=(1,0), c=(0,1) gives 1.
double cross_at(Uv a, Uv b, Uv c) { return cross(sub(b, a), sub(c, a)); }

// Entries of the symmetric tensor [[e, f], [f, g]] used by the quadratic form in metric_length.
struct Metric {
    double e, f, g;
};
// Each entry is interpolated on its own, so the sampled tensor need not stay positive definite;
// the callers below guard against that.
Metric metric_at(const SizeField& sf, Uv x) {
    return {sf.interp(sf.metric_e, x.u, x.v), sf.interp(sf.metric_f, x.u, x.v), sf.interp(sf.metric_g, x.u, x.v)};
}

// Links a new half-edge to a neighbour remembered before the faces were
// replaced. A neighbour that was itself in a replaced face (only possible
// when two faces share two edges) stays unlinked, so no live half-edge ever
// has a deleted twin.
void link_outer(BDSMesh& mesh, std::size_t fresh, std::size_t remembered) {
    if (remembered == NONE) return;
    const BDSHalfEdge& r = mesh.half_edges[remembered];
    // soft_delete_face cleared r.twin when its partner was replaced, so a non-NONE twin means
    // another fresh half-edge already claimed r; linking again would leave that one pointing at r
    // one-sidedly.
    if (r.face == NONE || mesh.faces[r.face].deleted || r.twin != NONE) return;
    link_twins(mesh.half_edges, fresh, remembered);
}

// Precondition: sorted ascending, as binary_search requires.
bool in_sorted(const std::vector<std::size_t>& sorted, std::size_t x) {
    return std::binary_search(sorted.begin(), sorted.end(), x);
}

}  // namespace

double metric_length(const SizeField& sf, Uv d, Uv at) {
    const Metric m = metric_at(sf, at);
    // Quadratic form d^T M d; with e=4, f=0, g=1 and d=(1,0), r=4 and the length is 2. NaN fails r
    // > 0 and gives 0.
    const double r = m.e * d.u * d.u + 2.0 * m.f * d.u * d.v + m.g * d.v * d.v;
    return r > 0.0 ? std::sqrt(r) : 0.0;
}

double edge_metric_length(const SizeField& sf, Uv p, Uv q) {
    return metric_length(sf, sub(q, p), {(p.u + q.u) / 2.0, (p.v + q.v) / 2.0});
}

void link_twins(std::vector<BDSHalfEdge>& half_edges, std::size_t h1, std::size_t h2) {
    half_edges[h1].twin = h2;
    half_edges[h2].twin = h1;
}

AddedTriangle add_triangle(BDSMesh& mesh, std::size_t a, std::size_t b, std::size_t c) {
    // With k=9 the half-edges 9, 10, 11 leave a, b, c, with next cycling 9->10->11->9 and prev the
    // reverse; twins start NONE for the caller to link.
    const std::size_t f = mesh.faces.size();
    const std::size_t k = mesh.half_edges.size();
    const std::size_t corners[3] = {a, b, c};
    for (std::size_t i = 0; i < 3; ++i) {
        mesh.half_edges.push_back({k + i, corners[i], f, NONE, k + (i + 1) % 3, k + (i + 2) % 3});
    }
    mesh.faces.push_back({f, k, false});
    for (std::size_t i = 0; i < 3; ++i) {
        // A vertex that already has a half-edge keeps it even if it now lies in a deleted face,
        // which is why edits run fix_vertex_he afterwards.
        if (mesh.vertices[corners[i]].half_edge == NONE) mesh.vertices[corners[i]].half_edge = k + i;
    }
    return {f, {k, k + 1, k + 2}};
}

void soft_delete_face(BDSMesh& mesh, std::size_t f) {
    // Only flagged: the face's half-edges keep their face index, which collapse_edge relies on to
    // spot stale vertex pointers.
    mesh.faces[f].deleted = true;
    std::size_t h = mesh.faces[f].half_edge;
    for (int i = 0; i < 3; ++i) {
        BDSHalfEdge& he = mesh.half_edges[h];
        // Both sides are cleared, so no live half-edge keeps a twin in the dead face and the outer
        // twins are free for link_outer.
        if (he.twin != NONE) mesh.half_edges[he.twin].twin = NONE;
        he.twin = NONE;
        h = he.next;
    }
}

void fix_vertex_he(BDSMesh& mesh, const std::vector<std::size_t>& verts, const std::vector<std::size_t>& hes) {
    // With h1 interior, h2 boundary and h3 interior leaving v in that order, v ends on h2. A
    // vertex that none of hes leaves keeps its pointer. Cost is |verts| times |hes|.
    for (std::size_t v : verts) {
        std::size_t best = NONE;
        bool best_on_boundary = false;
        for (std::size_t h : hes) {
            const BDSHalfEdge& he = mesh.half_edges[h];
            if (he.origin != v) continue;
            const bool boundary = he.twin == NONE;
            if (best_on_boundary && !boundary) continue;
            best = h;
            best_on_boundary = boundary;
        }
        if (best != NONE) mesh.vertices[v].half_edge = best;
    }
}

double signed_area_uv(const std::vector<BDSVertex>& verts, std::size_t a, std::size_t b, std::size_t c) {
    return cross_at(verts[a].uv, verts[b].uv, verts[c].uv);
}

double triangle_quality(const std::vector<BDSVertex>& verts, std::size_t a, std::size_t b, std::size_t c,
                        const SizeField* sf) {
    if (sf != nullptr) {
        const Uv pa = verts[a].uv, pb = verts[b].uv, pc = verts[c].uv;
        const double l1 = edge_metric_length(*sf, pa, pb);
        const double l2 = edge_metric_length(*sf, pb, pc);
        const double l3 = edge_metric_length(*sf, pc, pa);
        const double s = l1 * l1 + l2 * l2 + l3 * l3;
        if (s < 1e-30) return 0.0;
        const Metric m = metric_at(*sf, {(pa.u + pb.u + pc.u) / 3.0, (pa.v + pb.v + pc.v) / 3.0});
        // The floors keep a degenerate metric from giving a NaN root.
        const double det = std::max(m.e, 1e-30) * std::max(m.g, 1e-30) - m.f * m.f;
        // Metric area is sqrt(det M) times the UV area.
        const double area = std::sqrt(std::max(det, 0.0)) * std::abs(cross_at(pa, pb, pc)) * 0.5;
        // 4*sqrt(3) makes an equilateral triangle of side L (area sqrt(3)/4 L^2, s = 3 L^2) score
        // 1; lengths are sampled at edge midpoints and area at the centroid, so a varying metric
        // can overshoot 1, hence the clamp.
        return std::min(area * 6.928203230275509 / s, 1.0);
    }
    const Vec3 pa = verts[a].xyz, pb = verts[b].xyz, pc = verts[c].xyz;
    const Vec3 ab{pb.x - pa.x, pb.y - pa.y, pb.z - pa.z};
    const Vec3 bc{pc.x - pb.x, pc.y - pb.y, pc.z - pb.z};
    const Vec3 ca{pa.x - pc.x, pa.y - pc.y, pa.z - pc.z};
    const Vec3 ac{-ca.x, -ca.y, -ca.z};
    const double s = (ab.x * ab.x + ab.y * ab.y + ab.z * ab.z) + (bc.x * bc.x + bc.y * bc.y + bc.z * bc.z) +
                     (ca.x * ca.x + ca.y * ca.y + ca.z * ca.z);
    if (s < 1e-30) return 0.0;
    // ab x ac, whose norm is twice the triangle's area.
    const Vec3 n{ab.y * ac.z - ab.z * ac.y, ab.z * ac.x - ab.x * ac.z, ab.x * ac.y - ab.y * ac.x};
    // 2*sqrt(3) is 4*sqrt(3) applied to half of |n|, so an equilateral triangle again scores 1.
    return std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z) * 3.4641016151377544 / s;
}

double arc_length_simpson(const SizeField& sf, Uv p, Uv q, double s) {
    const Uv d = sub(q, p);
    // Nodes t = i*s/8 for i = 0..8; metric_length of the whole d is the speed per unit t, so the
    // rule integrates length over [0, s]. A constant metric with |d| = L gives weights summing to
    // 24 and s/24 * 24 * L = s L.
    const double h = s / 8.0;
    const auto g = [&](int i) {
        const double t = h * i;
        return metric_length(sf, d, {p.u + t * d.u, p.v + t * d.v});
    };
    return h / 3.0 *
           (g(0) + 4.0 * g(1) + 2.0 * g(2) + 4.0 * g(3) + 2.0 * g(4) + 4.0 * g(5) + 2.0 * g(6) + 4.0 * g(7) + g(8));
}

SplitResult split_edge_metric(BDSMesh& mesh, std::size_t h, const SizeField& sf) {
    // Copied by value because add_triangle later pushes to half_edges, which can reallocate.
    const BDSHalfEdge he = mesh.half_edges[h];
    const std::size_t t = he.twin;
    if (t == NONE) return {};
    const std::size_t p = he.origin;
    const std::size_t q = mesh.destination(h);
    const Uv pu = mesh.vertices[p].uv, qu = mesh.vertices[q].uv;

    // Kept when the metric length is below 1e-30, i.e. the UV midpoint.
    double s = 0.5;
    const double total = arc_length_simpson(sf, pu, qu, 1.0);
    if (!(total < 1e-30)) {
        // 20 halvings put the point within 1e-6 of the edge of the true one.
        double lo = 0.0, hi = 1.0;
        for (int i = 0; i < 20; ++i) {
            const double m = (lo + hi) / 2.0;
            // With a constant metric the half lengths meet at m = 0.5, so s converges to the UV
            // midpoint.
            if (arc_length_simpson(sf, pu, qu, m) < total / 2.0) {
                lo = m;
            } else {
                hi = m;
            }
        }
        s = (lo + hi) / 2.0;
    }

    const BDSHalfEdge tw = mesh.half_edges[t];
    if (he.face == NONE || tw.face == NONE || he.face == tw.face) return {};
    // h runs p->q in face p->q->c1 and its twin in q->p->c2; the four outer twins are read now
    // because soft_delete_face clears them.
    const std::size_t c1 = mesh.half_edges[he.prev].origin;
    const std::size_t c2 = mesh.half_edges[tw.prev].origin;
    const std::size_t out_c1p = mesh.half_edges[he.prev].twin;
    const std::size_t out_qc1 = mesh.half_edges[he.next].twin;
    const std::size_t out_c2q = mesh.half_edges[tw.prev].twin;
    const std::size_t out_pc2 = mesh.half_edges[tw.next].twin;

    // References into vertices; every use precedes the push_back that may move that storage.
    const BDSVertex& vp = mesh.vertices[p];
    const BDSVertex& vq = mesh.vertices[q];
    BDSVertex nv;
    nv.id = mesh.vertices.size();
    nv.uv = {pu.u + s * (qu.u - pu.u), pu.v + s * (qu.v - pu.v)};
    // xyz and size are linear interpolations at the same s as uv, not evaluated on any surface.
    nv.xyz = {vp.xyz.x + s * (vq.xyz.x - vp.xyz.x), vp.xyz.y + s * (vq.xyz.y - vp.xyz.y),
              vp.xyz.z + s * (vq.xyz.z - vp.xyz.z)};
    nv.size = vp.size + s * (vq.size - vp.size);
    const std::size_t m = nv.id;
    mesh.vertices.push_back(nv);

    soft_delete_face(mesh, he.face);
    soft_delete_face(mesh, tw.face);
    const auto t1 = add_triangle(mesh, p, m, c1).half_edges;  // p->m, m->c1, c1->p
    const auto t2 = add_triangle(mesh, m, q, c1).half_edges;  // m->q, q->c1, c1->m
    const auto t3 = add_triangle(mesh, q, m, c2).half_edges;  // q->m, m->c2, c2->q
    const auto t4 = add_triangle(mesh, m, p, c2).half_edges;  // m->p, p->c2, c2->m
    // The new interior edges p-m, m-c1, m-q and m-c2 each pair two fresh half-edges.
    link_twins(mesh.half_edges, t1[0], t4[0]);
    link_twins(mesh.half_edges, t1[1], t2[2]);
    link_twins(mesh.half_edges, t2[0], t3[0]);
    link_twins(mesh.half_edges, t3[1], t4[2]);
    // Each outer side of the old quad is rejoined to the neighbour across it.
    link_outer(mesh, t1[2], out_c1p);
    link_outer(mesh, t2[1], out_qc1);
    link_outer(mesh, t3[2], out_c2q);
    link_outer(mesh, t4[1], out_pc2);

    std::vector<std::size_t> fresh;
    for (const auto& tri : {t1, t2, t3, t4}) fresh.insert(fresh.end(), tri.begin(), tri.end());
    fix_vertex_he(mesh, {p, q, c1, c2, m}, fresh);
    return {true, m};
}

bool swap_edge_with_sf(BDSMesh& mesh, std::size_t h, const SizeField& sf) {
    const BDSHalfEdge he = mesh.half_edges[h];
    if (he.twin == NONE) return false;
    const BDSHalfEdge tw = mesh.half_edges[he.twin];
    if (he.face == NONE || tw.face == NONE || he.face == tw.face) return false;
    const std::size_t a = he.origin;
    const std::size_t b = mesh.destination(h);
    // Face of h is a->b->c and of its twin b->a->d; the flip replaces diagonal a-b by c-d.
    const std::size_t c = mesh.half_edges[he.prev].origin;
    const std::size_t d = mesh.half_edges[tw.prev].origin;

    // If c and d are already adjacent the flip would create a second c-d edge.
    const auto ring = mesh.vertex_neighbors(c);
    if (std::find(ring.begin(), ring.end(), d) != ring.end()) return false;

    const Uv pa = mesh.vertices[a].uv, pb = mesh.vertices[b].uv;
    const Uv pc = mesh.vertices[c].uv, pd = mesh.vertices[d].uv;
    const Uv ab = sub(pb, pa), cd = sub(pd, pc);
    // Requires a strictly convex quad: a=(0,0), b=(1,0), c=(0.5,1), d=(0.5,-1) gives products -1
    // and -1; collinear corners give 0 and NaN fails, both refusing.
    if (!(cross(ab, sub(pc, pa)) * cross(ab, sub(pd, pa)) < 0.0)) return false;
    if (!(cross(cd, sub(pa, pc)) * cross(cd, sub(pb, pc)) < 0.0)) return false;

    // Triangle (a, b, d) is clockwise in UV, which does not matter since quality uses the absolute
    // area.
    const double old_q = std::min(triangle_quality(mesh.vertices, a, b, c, &sf),
                                  triangle_quality(mesh.vertices, a, b, d, &sf));
    const double new_q = std::min(triangle_quality(mesh.vertices, a, d, c, &sf),
                                  triangle_quality(mesh.vertices, b, c, d, &sf));
    // Equal quality refuses, so a flip can never be undone by the reverse flip, which would need
    // the old worst quality to be higher.
    if (!(new_q > old_q)) return false;

    const std::size_t out_bc = mesh.half_edges[he.next].twin;
    const std::size_t out_ca = mesh.half_edges[he.prev].twin;
    const std::size_t out_ad = mesh.half_edges[tw.next].twin;
    const std::size_t out_db = mesh.half_edges[tw.prev].twin;
    soft_delete_face(mesh, he.face);
    soft_delete_face(mesh, tw.face);
    const auto t1 = add_triangle(mesh, a, d, c).half_edges;  // a->d, d->c, c->a
    const auto t2 = add_triangle(mesh, b, c, d).half_edges;  // b->c, c->d, d->b
    link_twins(mesh.half_edges, t1[1], t2[1]);
    link_outer(mesh, t1[2], out_ca);
    link_outer(mesh, t1[0], out_ad);
    link_outer(mesh, t2[0], out_bc);
    link_outer(mesh, t2[2], out_db);
    fix_vertex_he(mesh, {a, b, c, d}, {t1[0], t1[1], t1[2], t2[0], t2[1], t2[2]});
    return true;
}

bool collapse_edge(BDSMesh& mesh, std::size_t h, std::size_t r) {
    const BDSHalfEdge he = mesh.half_edges[h];
    if (he.twin == NONE) return false;
    const std::size_t p = he.origin;
    const std::size_t q = mesh.destination(h);
    if (r != p && r != q) return false;
    if (mesh.vertices[r].on_boundary) return false;
    // k survives at its own position; r disappears.
    const std::size_t k = r == p ? q : p;

    const std::vector<std::size_t> star = mesh.vertex_faces(r);
    if (star.empty()) return false;

    const std::size_t f1 = he.face;
    const std::size_t f2 = mesh.half_edges[he.twin].face;
    // First corner of f that is neither p nor q; NONE only when every corner is p or q.
    const auto off_edge = [&](std::size_t f) {
        for (std::size_t c : mesh.face_vertices(f)) {
            if (c != p && c != q) return c;
        }
        return NONE;
    };
    const std::size_t o1 = off_edge(f1);
    const std::size_t o2 = off_edge(f2);
    if (o1 == NONE || o2 == NONE) return false;
    // Only a broken (non-manifold) ring misses a face of the edge itself;
    // removing r then would strand those faces.
    if (std::find(star.begin(), star.end(), f1) == star.end() ||
        std::find(star.begin(), star.end(), f2) == star.end()) {
        return false;
    }

    // Link condition: r and k may share only o1 and o2 as neighbours; another common neighbour w
    // would yield two k-w edges. Sorting once makes each test a binary search.
    std::vector<std::size_t> around_k = mesh.vertex_neighbors(k);
    std::sort(around_k.begin(), around_k.end());
    for (std::size_t w : mesh.vertex_neighbors(r)) {
        if (w == k || w == o1 || w == o2) continue;
        if (in_sorted(around_k, w)) return false;
    }

    const std::vector<BDSVertex>& vs = mesh.vertices;
    std::vector<std::array<std::size_t, 3>> replacement;
    double old_sum = 0.0, new_sum = 0.0;
    // f1 and f2 hold both ends and would shrink to a segment, so only the other star faces are
    // relabeled r -> k.
    for (std::size_t f : star) {
        if (f == f1 || f == f2) continue;
        const auto c = mesh.face_vertices(f);
        std::array<std::size_t, 3> n = c;
        for (std::size_t& x : n) {
            if (x == r) x = k;
        }
        // A repeated corner means k was already a corner of this face.
        if (n[0] == n[1] || n[1] == n[2] || n[0] == n[2]) return false;
        const double old_area = std::abs(signed_area_uv(vs, c[0], c[1], c[2]));
        const double new_area = std::abs(signed_area_uv(vs, n[0], n[1], n[2]));
        // A face keeping less than 2 % of its area is a near-degenerate sliver.
        if (new_area < 0.02 * old_area) return false;
        old_sum += old_area;
        new_sum += new_area;
        replacement.push_back(n);
    }
    for (std::size_t f : {f1, f2}) {
        // f1 and f2 count only on the old side; their area is taken over by the neighbouring faces
        // that now reach k.
        const auto c = mesh.face_vertices(f);
        old_sum += std::abs(signed_area_uv(vs, c[0], c[1], c[2]));
    }
    // The star's area is conserved unless a face folds over, which makes
    // the new absolute sum grow; 1e-12 absorbs rounding only.
    if (!(std::abs(old_sum - new_sum) <= (old_sum + new_sum) * 1e-12)) return false;

    struct OuterLink {
        std::size_t origin, dest, twin;
    };
    std::vector<OuterLink> outer;
    // Star half-edges with a twin outside the star are recorded with r renamed k before deletion
    // clears the twin; the sides of f1 and f2 away from r end up matched to the relabeled faces
    // that held r-o1 and r-o2, closing the gap left by the two dropped faces.
    for (std::size_t f : star) {
        std::size_t x = mesh.faces[f].half_edge;
        for (int i = 0; i < 3; ++i) {
            const BDSHalfEdge& e = mesh.half_edges[x];
            if (e.twin != NONE && std::find(star.begin(), star.end(), mesh.half_edges[e.twin].face) == star.end()) {
                const std::size_t o = e.origin == r ? k : e.origin;
                const std::size_t dst = mesh.destination(x) == r ? k : mesh.destination(x);
                outer.push_back({o, dst, e.twin});
            }
            x = e.next;
        }
    }

    // Gathered before deletion so the last loop can find corners left pointing into a dropped
    // face.
    std::vector<std::size_t> star_corners;
    for (std::size_t f : star) {
        for (std::size_t c : mesh.face_vertices(f)) star_corners.push_back(c);
    }
    for (std::size_t f : star) soft_delete_face(mesh, f);
    mesh.vertices[r].half_edge = NONE;
    std::vector<std::size_t> fresh;
    for (const auto& n : replacement) {
        const auto t = add_triangle(mesh, n[0], n[1], n[2]).half_edges;
        fresh.insert(fresh.end(), t.begin(), t.end());
    }

    // New half-edges by directed edge, in creation order, for the pairings.
    std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>> by_edge;
    for (std::size_t x : fresh) by_edge[{mesh.half_edges[x].origin, mesh.destination(x)}].push_back(x);
    // Each unpaired x takes the first later unpaired opposite half-edge, so every pair is linked
    // once, from its lower index.
    for (std::size_t x : fresh) {
        if (mesh.half_edges[x].twin != NONE) continue;
        const auto it = by_edge.find({mesh.destination(x), mesh.half_edges[x].origin});
        if (it == by_edge.end()) continue;
        for (std::size_t y : it->second) {
            if (y > x && mesh.half_edges[y].twin == NONE) {
                link_twins(mesh.half_edges, x, y);
                break;
            }
        }
    }
    // Outer twins go to the first still-unpaired new half-edge of the same direction; link_outer
    // skips a twin already claimed.
    for (const OuterLink& l : outer) {
        const auto it = by_edge.find({l.origin, l.dest});
        if (it == by_edge.end()) continue;
        for (std::size_t y : it->second) {
            if (mesh.half_edges[y].twin == NONE) {
                link_outer(mesh, y, l.twin);
                break;
            }
        }
    }

    // k plus every origin of a new half-edge, deduplicated so each vertex is scanned once.
    std::vector<std::size_t> touched{k};
    for (std::size_t x : fresh) touched.push_back(mesh.half_edges[x].origin);
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    fix_vertex_he(mesh, touched, fresh);
    // A corner left without new faces (only when the star was a closed
    // two-face pillow) must not keep pointing into a deleted face.
    for (std::size_t c : star_corners) {
        // Half-edges keep their face index after soft_delete_face, which makes a stale pointer
        // detectable here.
        const std::size_t x = mesh.vertices[c].half_edge;
        if (x != NONE && mesh.faces[mesh.half_edges[x].face].deleted) mesh.vertices[c].half_edge = NONE;
    }
    return true;
}

bool smooth_vertex(BDSMesh& mesh, std::size_t v) {
    BDSVertex& vx = mesh.vertices[v];
    if (vx.on_boundary || vx.half_edge == NONE) return false;
    const auto ring = mesh.vertex_neighbors(v);
    if (ring.empty()) return false;
    const Uv old_uv = vx.uv;
    const Vec3 old_xyz = vx.xyz;
    Uv su;
    Vec3 sx;
    // Uniform average in both uv and xyz: neighbours at (0,0), (2,0) and (1,2) give (1, 2/3).
    for (std::size_t w : ring) {
        const BDSVertex& wx = mesh.vertices[w];
        su.u += wx.uv.u;
        su.v += wx.uv.v;
        sx.x += wx.xyz.x;
        sx.y += wx.xyz.y;
        sx.z += wx.xyz.z;
    }
    const double n = static_cast<double>(ring.size());
    vx.uv = {su.u / n, su.v / n};
    vx.xyz = {sx.x / n, sx.y / n, sx.z / n};
    for (std::size_t f : mesh.vertex_faces(v)) {
        const auto c = mesh.face_vertices(f);
        // Zero area or NaN also fails the strict test and undoes the move.
        if (!(signed_area_uv(mesh.vertices, c[0], c[1], c[2]) > 0.0)) {
            vx.uv = old_uv;
            vx.xyz = old_xyz;
            return false;
        }
    }
    return true;
}

bool smooth_vertex_metric(BDSMesh& mesh, std::size_t v, const SizeField& sf) {
    BDSVertex& vx = mesh.vertices[v];
    if (vx.on_boundary || vx.half_edge == NONE) return false;
    const auto ring = mesh.vertex_neighbors(v);
    if (ring.empty()) return false;
    const Uv old_uv = vx.uv;
    const Vec3 old_xyz = vx.xyz;

    double wsum = 0.0;
    Uv c;
    double old_energy = 0.0;
    for (std::size_t w : ring) {
        const Uv wu = mesh.vertices[w].uv;
        // Weights are metric lengths from the old position, so longer edges pull harder; the 1e-12
        // floor keeps a zero-length edge in the average.
        const double len = edge_metric_length(sf, old_uv, wu);
        const double weight = std::max(len, 1e-12);
        wsum += weight;
        c.u += weight * wu.u;
        c.v += weight * wu.v;
        old_energy += len * len;
    }
    // Also false for NaN, leaving the vertex unmoved.
    if (!(wsum >= 1e-20)) return false;
    c = {c.u / wsum, c.v / wsum};

    // Half step: from (0,0) towards a centroid at (1,0) the trial point is (0.5,0).
    const Uv du{(c.u - old_uv.u) * 0.5, (c.v - old_uv.v) * 0.5};
    vx.uv = {old_uv.u + du.u, old_uv.v + du.v};
    vx.xyz = {old_xyz.x + du.u, old_xyz.y + du.v, old_xyz.z};
    const auto restore = [&] {
        vx.uv = old_uv;
        vx.xyz = old_xyz;
        return false;
    };
    // Orientation is checked before energy; either failure restores uv and xyz.
    for (std::size_t f : mesh.vertex_faces(v)) {
        const auto cs = mesh.face_vertices(f);
        if (!(signed_area_uv(mesh.vertices, cs[0], cs[1], cs[2]) > 0.0)) return restore();
    }
    double new_energy = 0.0;
    for (std::size_t w : ring) {
        const double len = edge_metric_length(sf, vx.uv, mesh.vertices[w].uv);
        new_energy += len * len;
    }
    // Equal energy is no gain and is undone.
    if (new_energy < old_energy) return true;
    return restore();
}

}  // namespace tessara::meshadapt
