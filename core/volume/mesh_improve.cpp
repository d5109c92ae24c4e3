#include "core/volume/mesh_improve.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "core/volume/optimize.hpp"
#include "core/volume/predicates3d.hpp"

namespace tessara::volume {

using predicates3d::orient_3d;

namespace {

bool dead(const Tet& t) { return t[0] == NONE; }

struct EdgeHash {
    std::size_t operator()(const std::pair<std::size_t, std::size_t>& e) const {
        return static_cast<std::size_t>(mix64(e.first ^ mix64(e.second)));
    }
};
using Edge = std::pair<std::size_t, std::size_t>;

Edge edge_of(std::size_t a, std::size_t b) { return a < b ? Edge{a, b} : Edge{b, a}; }

double dist2(const Vec3& a, const Vec3& b) {
    const double x = a.x - b.x, y = a.y - b.y, z = a.z - b.z;
    return x * x + y * y + z * z;
}

class Improver {
public:
    Improver(TetMesh& m, const std::vector<Vec3>& bv, const std::vector<Tri>& bt, double h)
        : m_(m), bv_(bv), bt_(bt) {
        const double l = h * 1.4;
        long2_ = l * l;
        for (std::size_t i = 0; i < bt.size(); ++i) {
            const Tri& t = bt[i];
            for (int k = 0; k < 3; ++k) boundary_edges_[edge_of(t[k], t[(k + 1) % 3])].push_back(i);
        }
    }

    std::size_t phase_a();
    std::size_t phase_b();
    std::size_t phase_c();
    std::vector<EdgeSplit> splits;  // every split, in order

private:
    Vec3 split_point(std::size_t u, std::size_t v) const;

    TetMesh& m_;
    const std::vector<Vec3>& bv_;
    const std::vector<Tri>& bt_;
    double long2_ = 0;
    std::unordered_map<Edge, std::vector<std::size_t>, EdgeHash> boundary_edges_;
};

Vec3 Improver::split_point(std::size_t u, std::size_t v) const {
    const Vec3 &pu = m_.points[u], &pv = m_.points[v];
    const Vec3 mid{(pu.x + pv.x) * 0.5, (pu.y + pv.y) * 0.5, (pu.z + pv.z) * 0.5};
    if (u >= m_.n_boundary || v >= m_.n_boundary) return mid;
    // Only an edge of the boundary surface is put back onto it; an interior
    // edge between two boundary vertices keeps its midpoint.
    auto it = boundary_edges_.find(edge_of(u, v));
    if (it == boundary_edges_.end()) return mid;
    bool found = false;
    Vec3 best = mid;
    double best_d = 0;
    for (std::size_t ti : it->second) {
        const Tri& t = bt_[ti];
        const Vec3 &a = bv_[t[0]], &b = bv_[t[1]], &c = bv_[t[2]];
        const Vec3 e1{b.x - a.x, b.y - a.y, b.z - a.z}, e2{c.x - a.x, c.y - a.y, c.z - a.z};
        const Vec3 n{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x};
        const double nn = n.x * n.x + n.y * n.y + n.z * n.z;
        if (!(nn >= 1e-30)) continue;
        const double s = ((mid.x - a.x) * n.x + (mid.y - a.y) * n.y + (mid.z - a.z) * n.z) / nn;
        const Vec3 q{mid.x - n.x * s, mid.y - n.y * s, mid.z - n.z * s};
        const double d = dist2(q, mid);
        if (!found || d < best_d) {
            found = true;
            best = q;
            best_d = d;
        }
    }
    return best;
}

std::size_t Improver::phase_a() {
    auto& P = m_.points;
    // Long edges in order of discovery (tetrahedron, then edge slot), each
    // once at its first occurrence, then longest first with ties kept in
    // discovery order. Only long edges are collected, so the deduplication
    // sorts few records once the mesh is nearly done.
    struct Found {
        double l2, key;
        Edge e;
        std::size_t pos;
    };
    std::vector<Found> found;
    static constexpr int E[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (std::size_t i = 0; i < m_.tets.size(); ++i) {
        const Tet& t = m_.tets[i];
        if (dead(t)) continue;
        for (int s = 0; s < 6; ++s) {
            const Edge k = edge_of(t[E[s][0]], t[E[s][1]]);
            const double l2 = dist2(P[k.first], P[k.second]);
            if (l2 > long2_) found.push_back({l2, 0.0, k, 6 * i + s});
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.e != b.e ? a.e < b.e : a.pos < b.pos; });
    found.erase(std::unique(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.e == b.e; }),
                found.end());
    // Longest first; lengths equal to 24 bits (a lattice has many) count as
    // ties kept in discovery order, so rounding noise of a moved or scaled
    // model does not reorder them.
    auto coarse = [](double l2) {
        int e = 0;
        const double m = std::frexp(l2, &e);
        return std::ldexp(std::floor(m * 16777216.0), e);
    };
    for (Found& f : found) f.key = coarse(f.l2);
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.key != b.key ? a.key > b.key : a.pos < b.pos; });
    std::vector<std::pair<double, Edge>> cand;
    cand.reserve(found.size());
    for (const Found& f : found) cand.push_back({f.l2, f.e});

    // A vertex whose ring changed since the rebuild has stale lists.
    std::vector<char> dirty(P.size(), 0);
    auto is_dirty = [&](std::size_t x) { return x >= dirty.size() || dirty[x]; };
    std::size_t splits = 0;
    std::vector<std::size_t> ring;
    std::vector<Tet> children;
    for (const auto& [l2, e] : cand) {
        const auto [u, v] = e;
        std::size_t clean = NONE, other = NONE;
        if (!is_dirty(u)) clean = u, other = v;
        else if (!is_dirty(v)) clean = v, other = u;
        if (clean == NONE) continue;  // until the next rebuild
        ring.clear();
        for (std::size_t ti : m_.vertex_tets(clean)) {
            const Tet& t = m_.tets[ti];
            if (std::find(t.begin(), t.end(), other) != t.end() &&
                std::find(ring.begin(), ring.end(), ti) == ring.end())
                ring.push_back(ti);
        }
        if (ring.empty()) continue;
        const Vec3 wp = split_point(u, v);
        const std::size_t w = P.size();
        P.push_back(wp);
        children.clear();
        bool ok = true;
        for (std::size_t ti : ring) {
            const Tet& t = m_.tets[ti];
            const double parent = orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]);
            for (std::size_t replaced : {v, u}) {
                Tet c = t;
                for (std::size_t& x : c)
                    if (x == replaced) x = w;
                const double o = orient_3d(P[c[0]], P[c[1]], P[c[2]], P[c[3]]);
                // Each child keeps the parent's orientation and at least a
                // quarter of its volume (half of it for an exact midpoint),
                // so a vertex pulled onto a boundary plane never leaves a
                // sliver; relative, so the model's scale does not matter.
                if (!((parent > 0 && o > 0.25 * parent) || (parent < 0 && o < 0.25 * parent))) ok = false;
                children.push_back(c);
            }
            if (!ok) break;
        }
        if (!ok) {
            P.pop_back();
            continue;
        }
        for (std::size_t ti : ring) {
            for (std::size_t x : m_.tets[ti]) dirty[x] = 1;
            m_.tets[ti] = {NONE, NONE, NONE, NONE};
        }
        for (const Tet& c : children) m_.tets.push_back(c);
        dirty.push_back(1);  // w
        this->splits.push_back({u, v, w});
        ++splits;
    }
    if (splits > 0) {
        m_.tets.erase(std::remove_if(m_.tets.begin(), m_.tets.end(), dead), m_.tets.end());
        m_.rebuild_adjacency();
    }
    return splits;
}

std::size_t Improver::phase_b() {
    const auto& P = m_.points;
    std::vector<char> touched(m_.tets.size(), 0);
    std::size_t flips = 0;
    for (std::size_t f : m_.face_order) {
        const TetMesh::FaceTets& ft = m_.faces[f];
        if (ft.count != 2) continue;
        const FaceKey& key = ft.key;
        const std::size_t t1 = m_.face_tet_list[ft.first], t2 = m_.face_tet_list[ft.first + 1];
        // Entries are from the last rebuild: act only on unchanged tetrahedra.
        if (touched[t1] || touched[t2]) continue;
        const Tet A = m_.tets[t1], B = m_.tets[t2];
        if (dead(A) || dead(B)) continue;
        const auto [a, b, c] = key;
        if (a < m_.n_boundary && b < m_.n_boundary && c < m_.n_boundary) continue;
        auto opposite = [&](const Tet& t) {
            for (std::size_t x : t)
                if (x != a && x != b && x != c) return x;
            return NONE;
        };
        const std::size_t d = opposite(A), e = opposite(B);
        if (d == NONE || e == NONE || d == e) continue;
        const double q_old = std::min(tet_quality(P[A[0]], P[A[1]], P[A[2]], P[A[3]]),
                                      tet_quality(P[B[0]], P[B[1]], P[B[2]], P[B[3]]));
        const Tet n1{a, b, d, e}, n2{b, c, d, e}, n3{c, a, d, e};
        bool valid = true;
        for (const Tet* n : {&n1, &n2, &n3}) {
            if (!(orient_3d(P[(*n)[0]], P[(*n)[1]], P[(*n)[2]], P[(*n)[3]]) > 0)) {
                valid = false;
                break;
            }
        }
        if (!valid) continue;
        double q_new = 1.0;
        for (const Tet* n : {&n1, &n2, &n3})
            q_new = std::min(q_new, tet_quality(P[(*n)[0]], P[(*n)[1]], P[(*n)[2]], P[(*n)[3]]));
        if (!(q_new > 1.05 * q_old)) continue;
        m_.tets[t1] = n1;
        m_.tets[t2] = n2;
        m_.tets.push_back(n3);
        touched[t1] = touched[t2] = 1;
        touched.push_back(1);
        ++flips;
    }
    if (flips > 0) m_.rebuild_adjacency();
    return flips;
}

// Edge removal (3-2, 4-4, 5-6, ... flips): an edge surrounded by a closed
// ring of 3 to 7 tetrahedra (so never an edge of the boundary surface) is
// removed, the ring becoming the fan of its link polygon from one apex
// joined to both ends, when that raises the worst quality by more than 5 %
// (the best apex wins). Tried on the edges of poor tetrahedra only: it is
// the move that removes the slivers 2-3 flips leave.
std::size_t Improver::phase_c() {
    const auto& P = m_.points;
    const std::size_t n0 = m_.tets.size();
    auto quality = [&](const Tet& t) { return tet_quality(P[t[0]], P[t[1]], P[t[2]], P[t[3]]); };
    std::vector<Edge> cand;
    static constexpr int E[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (std::size_t i = 0; i < n0; ++i) {
        const Tet& t = m_.tets[i];
        if (dead(t) || !(quality(t) < 0.2)) continue;
        for (const auto& e : E) cand.push_back(edge_of(t[e[0]], t[e[1]]));
    }
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    std::vector<char> touched(n0, 0);
    std::size_t flips = 0;
    std::vector<std::size_t> ring;
    for (const auto& [u, v] : cand) {
        ring.clear();
        for (std::size_t ti : m_.vertex_tets(u)) {
            const Tet& t = m_.tets[ti];
            if (std::find(t.begin(), t.end(), v) != t.end()) ring.push_back(ti);
        }
        if (ring.size() < 3 || ring.size() > 7) continue;
        bool stale = false;
        for (std::size_t ti : ring) stale = stale || touched[ti] || dead(m_.tets[ti]);
        if (stale) continue;
        // The link of the edge: each ring tetrahedron contributes the edge of
        // its two other vertices; a closed ring chains them into one cycle.
        std::vector<Edge> link;
        for (std::size_t ti : ring) {
            std::size_t o[2];
            int n = 0;
            for (std::size_t x : m_.tets[ti])
                if (x != u && x != v && n < 2) o[n++] = x;
            if (n != 2) break;
            link.push_back({o[0], o[1]});
        }
        if (link.size() != ring.size()) continue;
        std::vector<std::size_t> poly{link[0].first, link[0].second};
        std::vector<char> used(link.size(), 0);
        used[0] = 1;
        bool closed = true;
        while (closed && poly.size() < link.size()) {
            closed = false;
            for (std::size_t i = 0; i < link.size(); ++i) {
                if (used[i]) continue;
                if (link[i].first == poly.back()) poly.push_back(link[i].second);
                else if (link[i].second == poly.back()) poly.push_back(link[i].first);
                else continue;
                used[i] = closed = true;
                break;
            }
        }
        if (!closed) continue;
        {
            // The last link edge must close the cycle, and no vertex repeats.
            std::size_t last = 0;
            while (last < used.size() && used[last]) ++last;
            if (last == used.size()) continue;
            const Edge& e = link[last];
            if (!((e.first == poly.back() && e.second == poly[0]) || (e.second == poly.back() && e.first == poly[0])))
                continue;
            std::vector<std::size_t> sorted = poly;
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) continue;
        }
        double q_old = 1.0;
        for (std::size_t ti : ring) q_old = std::min(q_old, quality(m_.tets[ti]));
        // Replace the ring by the fan of its link polygon from one apex,
        // joined to u and to v: 2 (k - 2) tetrahedra for k around the edge.
        const std::size_t k = poly.size();
        std::vector<Tet> best;
        double best_q = 1.05 * q_old;
        std::vector<Tet> fan;
        for (std::size_t apex = 0; apex < k; ++apex) {
            fan.clear();
            double q = 1.0;
            bool ok = true;
            for (std::size_t i = 1; i + 1 < k && ok; ++i) {
                const std::size_t a = poly[apex], b = poly[(apex + i) % k], c = poly[(apex + i + 1) % k];
                for (std::size_t tip : {u, v}) {
                    Tet t{a, b, c, tip};
                    const double o = orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]);
                    if (o == 0) {
                        ok = false;
                        break;
                    }
                    if (o < 0) std::swap(t[0], t[1]);
                    q = std::min(q, quality(t));
                    fan.push_back(t);
                }
                // u and v strictly on opposite sides of every fan triangle.
                if (ok) {
                    const double ou = orient_3d(P[a], P[b], P[c], P[u]), ov = orient_3d(P[a], P[b], P[c], P[v]);
                    ok = (ou > 0 && ov < 0) || (ou < 0 && ov > 0);
                }
            }
            if (ok && q > best_q) {
                best_q = q;
                best = fan;
            }
        }
        if (best.empty()) continue;
        // The fan fills the ring exactly only when its volume matches.
        double v_old = 0, v_new = 0;
        for (std::size_t ti : ring) {
            const Tet& t = m_.tets[ti];
            v_old += std::fabs(orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]));
        }
        for (const Tet& t : best) v_new += orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]);
        if (!(std::fabs(v_new - v_old) <= 1e-9 * v_old)) continue;
        for (std::size_t i = 0; i < ring.size(); ++i) {
            touched[ring[i]] = 1;
            m_.tets[ring[i]] = i < best.size() ? best[i] : Tet{NONE, NONE, NONE, NONE};
        }
        for (std::size_t i = ring.size(); i < best.size(); ++i) {
            m_.tets.push_back(best[i]);
            touched.push_back(1);
        }
        ++flips;
    }
    if (flips > 0) {
        m_.tets.erase(std::remove_if(m_.tets.begin(), m_.tets.end(), dead), m_.tets.end());
        m_.rebuild_adjacency();
    }
    return flips;
}

}  // namespace

void TetMesh::rebuild_adjacency() {
    const std::size_t nv = points.size(), nt = tets.size();
    vertex_start.assign(nv + 1, 0);
    for (const Tet& t : tets)
        for (std::size_t v : t)
            if (v < nv) ++vertex_start[v + 1];
    for (std::size_t v = 0; v < nv; ++v) vertex_start[v + 1] += vertex_start[v];
    vertex_tet_list.resize(vertex_start[nv]);
    {
        std::vector<std::size_t> fill(vertex_start.begin(), vertex_start.end() - 1);
        for (std::size_t i = 0; i < nt; ++i)
            for (std::size_t v : tets[i])
                if (v < nv) vertex_tet_list[fill[v]++] = i;
    }
    // Face records sorted by (key, position of the face in the tetrahedron
    // scan): each key's run lists its tetrahedra ascending, and the run's
    // first position orders the faces as first seen. This sort is most of
    // the improvement's time: keys of three indices below 2^21 are packed
    // into one integer, compared far faster than three.
    faces.clear();
    face_tet_list.resize(nt * 4);
    std::vector<std::size_t> first_pos;
    auto face_of = [&](std::size_t pos) {
        const Tet& t = tets[pos / 4];
        switch (pos % 4) {
            case 0: return face_key(t[1], t[2], t[3]);
            case 1: return face_key(t[0], t[2], t[3]);
            case 2: return face_key(t[0], t[1], t[3]);
            default: return face_key(t[0], t[1], t[2]);
        }
    };
    if (nv < (std::size_t(1) << 21)) {
        struct Packed {
            std::uint64_t key, pos;
        };
        std::vector<Packed> recs(nt * 4);
        for (std::size_t r = 0; r < recs.size(); ++r) {
            const FaceKey k = face_of(r);
            recs[r] = {(std::uint64_t(k[0]) << 42) | (std::uint64_t(k[1]) << 21) | std::uint64_t(k[2]), r};
        }
        std::sort(recs.begin(), recs.end(),
                  [](const Packed& a, const Packed& b) { return a.key != b.key ? a.key < b.key : a.pos < b.pos; });
        for (std::size_t r = 0; r < recs.size(); ++r) {
            if (r == 0 || recs[r].key != recs[r - 1].key) {
                faces.push_back({face_of(recs[r].pos), r, 0});
                first_pos.push_back(recs[r].pos);
            }
            ++faces.back().count;
            face_tet_list[r] = recs[r].pos / 4;
        }
    } else {
        struct Rec {
            FaceKey key;
            std::size_t pos;
        };
        std::vector<Rec> recs(nt * 4);
        for (std::size_t r = 0; r < recs.size(); ++r) recs[r] = {face_of(r), r};
        std::sort(recs.begin(), recs.end(),
                  [](const Rec& a, const Rec& b) { return a.key != b.key ? a.key < b.key : a.pos < b.pos; });
        for (std::size_t r = 0; r < recs.size(); ++r) {
            if (r == 0 || recs[r].key != recs[r - 1].key) {
                faces.push_back({recs[r].key, r, 0});
                first_pos.push_back(recs[r].pos);
            }
            ++faces.back().count;
            face_tet_list[r] = recs[r].pos / 4;
        }
    }
    // First-seen order by a sweep over the positions (each is the first of
    // at most one face).
    std::vector<std::size_t> at(nt * 4, NONE);
    for (std::size_t f = 0; f < faces.size(); ++f) at[first_pos[f]] = f;
    face_order.clear();
    face_order.reserve(faces.size());
    for (std::size_t f : at)
        if (f != NONE) face_order.push_back(f);
}

std::span<const std::size_t> TetMesh::vertex_tets(std::size_t v) const {
    if (v + 1 >= vertex_start.size()) return {};
    return {vertex_tet_list.data() + vertex_start[v], vertex_start[v + 1] - vertex_start[v]};
}

std::span<const std::size_t> TetMesh::face_tets(const FaceKey& key) const {
    auto it = std::lower_bound(faces.begin(), faces.end(), key,
                               [](const FaceTets& f, const FaceKey& k) { return f.key < k; });
    if (it == faces.end() || it->key != key) return {};
    return {face_tet_list.data() + it->first, it->count};
}

void improve_mesh(std::vector<Vec3>& points, std::vector<Tet>& tets, std::size_t n_boundary,
                  const std::vector<Vec3>& boundary_vertices, const std::vector<Tri>& boundary_triangles,
                  std::size_t max_passes, double h, std::vector<EdgeSplit>* boundary_splits) {
    for (const Tet& t : tets)
        for (std::size_t v : t)
            if (v >= points.size()) throw std::out_of_range("tetrahedron vertex index out of range");
    for (const Tri& t : boundary_triangles)
        for (std::size_t v : t)
            if (v >= boundary_vertices.size()) throw std::out_of_range("boundary triangle index out of range");
    TetMesh m;
    m.points = points;
    m.tets = tets;
    m.n_boundary = n_boundary;
    m.rebuild_adjacency();
    Improver imp(m, boundary_vertices, boundary_triangles, h);
    for (std::size_t pass = 0; pass < max_passes; ++pass) {
        const std::size_t splits = imp.phase_a();
        const std::size_t flips = imp.phase_b() + imp.phase_c();
        if (splits == 0 && flips == 0) break;
    }
    const auto& P = m.points;
    std::vector<Tet> out;
    out.reserve(m.tets.size());
    for (Tet t : m.tets) {
        if (orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) / 6 < 0) std::swap(t[0], t[1]);
        if (orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) > 0) out.push_back(t);  // exact: never flat
    }
    points = std::move(m.points);
    tets = std::move(out);
    if (boundary_splits) *boundary_splits = std::move(imp.splits);
}

}  // namespace tessara::volume
