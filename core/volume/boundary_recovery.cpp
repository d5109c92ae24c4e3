#include "core/volume/boundary_recovery.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/hash.hpp"
#include "core/volume/face_census.hpp"
#include "core/volume/keys.hpp"
#include "core/volume/predicates3d.hpp"
#include "core/volume/steiner.hpp"

namespace tessara::volume {

using predicates3d::orient_3d;

namespace {

// Marks by stamp: a fresh stamp per walk unmarks everything at once; only
// the stamp's wrap-around pays for clearing the array.
struct Stamps {
    std::vector<std::uint32_t> marks;
    std::uint32_t stamp = 0;

    std::uint32_t next(std::size_t n) {
        if (marks.size() < n) marks.resize(n, 0);
        if (++stamp == 0) {
            std::fill(marks.begin(), marks.end(), 0);
            stamp = 1;
        }
        return stamp;
    }
    std::uint32_t& operator[](std::size_t i) { return marks[i]; }
    std::size_t size() const { return marks.size(); }
};

// Sides of the target's plane are exact signs of orient_3d: a band on the
// raw value (a volume) would mean something else at every model scale.
constexpr double PLANE_EPS = 0.0;


FaceKey key_of(const std::array<std::size_t, 3>& f) { return face_key(f[0], f[1], f[2]); }

using Edge = std::pair<std::size_t, std::size_t>;
Edge edge_of(std::size_t a, std::size_t b) { return {std::min(a, b), std::max(a, b)}; }

bool is_finite_tet(const DelaunayTet& t) {
    for (std::size_t v : t.vertices)
        if (v == NONE) return false;
    return true;
}

double tet_abs_volume(const std::vector<Vec3>& P, const std::array<std::size_t, 4>& v) {
    return std::fabs(orient_3d(P[v[0]], P[v[1]], P[v[2]], P[v[3]])) / 6;
}

// Live faces with their multiplicity, kept in step with every commit so
// "does this face exist" costs one lookup instead of a slot scan.
std::size_t live_faces(const Delaunay3D& d) {
    std::size_t live = 0;
    for (std::size_t t = 0; t < d.tets.size(); ++t) live += d.is_live(t);
    return 2 * live;
}

void census_add(FaceCensus& census, const DelaunayTet& t, int delta) {
    for (int k = 0; k < 4; ++k) census.add(key_of(tet_face(t, k)), delta);
}

// Does edge P->Q, whose ends lie strictly on opposite sides of the plane of
// (A, B, C), meet the closed triangle? Exact: the line PQ passes the
// triangle's three edges on one side (or touches one), so the answer does
// not depend on the model's scale or position.
bool edge_crosses(const Vec3& A, const Vec3& B, const Vec3& C, const Vec3& P, const Vec3& Q) {
    const double s0 = orient_3d(P, Q, A, B), s1 = orient_3d(P, Q, B, C), s2 = orient_3d(P, Q, C, A);
    return (s0 >= 0 && s1 >= 0 && s2 >= 0) || (s0 <= 0 && s1 <= 0 && s2 <= 0);
}

bool tiles_exactly(const std::vector<DelaunayTet>& fresh, const std::vector<SideFace>& boundary);

// Volume over the cube of the root-mean-square edge length, scaled to 1 for
// the regular tetrahedron: independent of the model's scale.
double shape_quality(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
    const Vec3* v[4] = {&a, &b, &c, &d};
    double sum = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            const double x = v[i]->x - v[j]->x, y = v[i]->y - v[j]->y, z = v[i]->z - v[j]->z;
            sum += x * x + y * y + z * z;
        }
    const double rms = std::sqrt(sum / 6);
    if (!(rms > 0)) return 0;
    const double vol = std::fabs(orient_3d(a, b, c, d)) / 6;
    return 8.48528137423857 * vol / (rms * rms * rms);  // 6 sqrt(2)
}

class Recovery {
public:
    Recovery(Delaunay3D& d)
        : d_(d), census_(live_faces(d)), hint_(d.points.size(), NONE), budget_(200.0 * double(d.tets.size()) + 1e7) {
        for (std::size_t t = 0; t < d_.tets.size(); ++t)
            if (d_.is_live(t)) census_add(census_, d_.tets[t], 1), note_hints(t);
    }

    // Missing edges first: a triangle whose edge is crossed by other
    // tetrahedra is rarely restored by flips around its other edges.
    bool recover(const Tri& tri) {
        bool edges = true;
        for (int i = 0; i < 3; ++i) edges = recover_edge(tri[i], tri[(i + 1) % 3]) && edges;
        if (exists(tri) || recover_by_cone(tri)) return true;
        // An edge still crossed is crossed by faces of tetrahedra the
        // triangle does not cut, which stay outside the cavity: the cavity
        // stage (the costliest to fail) all but never restores such a
        // triangle, which waits for interior points instead.
        return edges && recover_by_cavity(tri);
    }
    // Boundary triangles whose edges and faces the flips must not remove.
    void protect(const std::vector<Tri>& tris) {
        tris_ = &tris;
        for (std::size_t i = 0; i < tris.size(); ++i) {
            const Tri& t = tris[i];
            for (std::size_t v : t) {
                if (v >= on_surface_.size()) on_surface_.resize(v + 1, 0);
                on_surface_[v] = 1;
            }
            kept_faces_.insert(face_key(t[0], t[1], t[2]));
            for (int k = 0; k < 3; ++k) {
                const Edge e = edge_of(t[k], t[(k + 1) % 3]);
                kept_edges_.insert(e);
                edge_tris_[e].push_back(i);
            }
        }
    }
    bool recover_with_steiner(const Tri& tri);
    std::size_t steiner_points() const { return steiner_; }
    bool exists(const Tri& t) const { return census_.has(face_key(t[0], t[1], t[2])); }
    bool recover_by_cone(const Tri& tri);

private:
    bool in_cavity(std::size_t t) const { return t < member_.size() && member_[t]; }
    void add_to_cavity(std::size_t t) {
        if (member_.size() <= t) member_.resize(std::max(t + 1, d_.tets.size()), 0);
        if (!member_[t]) member_[t] = 1, cavity_.push_back(t);
    }
    void clear_cavity() {
        for (std::size_t t : cavity_) member_[t] = 0;
        cavity_.clear();
    }
    // Slot marks for the walks that run per call, instead of a hash set.
    std::uint32_t next_stamp() { return mark_.next(d_.tets.size()); }
    void note_hints(std::size_t t) {
        for (std::size_t v : d_.tets[t].vertices)
            if (v < hint_.size()) hint_[v] = t;
    }
    std::vector<std::size_t> star(std::size_t v);
    bool try_cone(const Tri& tri, const std::vector<std::size_t>& region, std::size_t edge_end = NONE);
    bool recover_edge(std::size_t a, std::size_t b);
    bool edge_exists(std::size_t a, std::size_t b);
    bool recover_by_cavity(const Tri& tri);
    void commit(const std::vector<std::size_t>& old, const std::vector<DelaunayTet>& fresh,
                const std::vector<SideFace>& outside_faces);

    Delaunay3D& d_;
    FaceCensus census_;
    std::vector<std::size_t> hint_;  // per vertex: a slot that held it when last seen
    std::vector<std::size_t> cavity_;
    std::vector<char> member_;  // per slot: in cavity_
    Stamps mark_;
    std::vector<SideFace> cone_bnd_;
    std::vector<std::size_t> walk_, crossing_;  // recover_by_cavity's walk
    // Side fills by their input (the side, the triangle, the side's vertices
    // and faces in order). A fill reads nothing else, and a triangle that
    // fails is tried again in later passes, mostly over the same cavity.
    struct SeqHash {
        std::size_t operator()(const std::vector<std::size_t>& k) const {
            std::uint64_t h = k.size();
            for (std::size_t x : k) h = mix64(h ^ x);
            return static_cast<std::size_t>(h);
        }
    };
    std::unordered_map<std::vector<std::size_t>, SideResult, SeqHash> fills_;
    std::size_t fill_bytes_ = 0;
    const SideResult& fill_side(const Tri& tri, const std::vector<std::size_t>& verts,
                                const std::vector<SideFace>& faces, Side side);
    std::vector<std::size_t> cone_verts_;
    std::vector<DelaunayTet> cone_fresh_;
    // A second set of slot marks for edge recovery, whose regions stay
    // marked across the cone attempts (which use the first).
    Stamps region_mark_;
    std::uint32_t next_region_stamp() { return region_mark_.next(d_.tets.size()); }
    std::vector<Edge> outer_edges_, kept_in_region_;
    Stamps vert_mark_;  // per point: in try_cone's vertex list
    Stamps side_mark_;  // per point: side_ holds its orientation
    std::vector<double> side_;
    // Work of the cavity method over the whole call (slots walked plus
    // cavity tetrahedra re-triangulated): past the budget only the local
    // flips are tried, so recovery ends in time near-linear in the store
    // however many triangles are missing.
    double work_ = 0;
    double budget_;
    std::unordered_set<FaceKey, KeyHash> kept_faces_;
    // Vertices of the boundary triangles: only faces and edges on them can
    // be kept, which spares most hash lookups.
    std::vector<char> on_surface_;
    bool surface_vertex(std::size_t v) const { return v < on_surface_.size() && on_surface_[v]; }
    bool kept_face(const FaceKey& k) const {
        return surface_vertex(k[0]) && surface_vertex(k[1]) && surface_vertex(k[2]) && kept_faces_.count(k);
    }
    bool kept_edge(const Edge& e) const {
        return surface_vertex(e.first) && surface_vertex(e.second) && kept_edges_.count(e);
    }
    struct EdgeHash {
        std::size_t operator()(const Edge& e) const {
            return static_cast<std::size_t>(mix64(std::uint64_t(e.first) * 0x9e3779b97f4a7c15ULL ^ e.second));
        }
    };
    std::unordered_set<Edge, EdgeHash> kept_edges_;
    std::map<Edge, std::vector<std::size_t>> edge_tris_;  // boundary edge -> triangles holding it
    const std::vector<Tri>* tris_ = nullptr;
    std::vector<std::array<double, 6>> tri_boxes_;  // per boundary triangle: x, y, z ranges
    std::size_t steiner_ = 0;  // points appended to the store
};

// The live slots (ghosts included) holding vertex v, found by walking
// neighbour links from a slot known to hold it.
std::vector<std::size_t> Recovery::star(std::size_t v) {
    std::vector<std::size_t> out;
    if (v >= hint_.size()) return out;
    auto holds = [&](std::size_t t) {
        if (!d_.is_live(t)) return false;
        const auto& w = d_.tets[t].vertices;
        return std::find(w.begin(), w.end(), v) != w.end();
    };
    std::size_t start = hint_[v];
    if (start == NONE || !holds(start)) {
        start = NONE;
        work_ += double(d_.tets.size());
        for (std::size_t t = 0; t < d_.tets.size() && start == NONE; ++t)
            if (holds(t)) start = t;
        if (start == NONE) return out;
        hint_[v] = start;
    }
    const std::uint32_t stamp = next_stamp();
    mark_[start] = stamp;
    out.push_back(start);
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (std::size_t n : d_.tets[out[i]].neighbors) {
            if (n == NONE || mark_[n] == stamp || !holds(n)) continue;
            mark_[n] = stamp;
            out.push_back(n);
        }
    }
    return out;
}

// Replaces `region` (a connected set of live slots) by the cone from one of
// the target's vertices over the region's boundary faces that do not hold
// it. The cone tiles the region exactly when the apex sees every such face
// from its inner side (the region is star-shaped from the apex), which the
// exact orientation of every new tetrahedron certifies; new hull faces must
// keep every region vertex on their inner side. This covers the 2-3, 3-2,
// 4-4 and hull 2-2 flips that restore a face whose diagonal was swapped.
bool Recovery::try_cone(const Tri& tri, const std::vector<std::size_t>& region, std::size_t edge_end) {
    const auto& P = d_.points;
    const std::uint32_t stamp = next_stamp();
    for (std::size_t t : region) mark_[t] = stamp;
    // Buffers kept across calls: this runs thousands of times per surface.
    std::vector<SideFace>& bnd = cone_bnd_;
    std::vector<std::size_t>& verts = cone_verts_;
    bnd.clear();
    verts.clear();
    const std::uint32_t vert_stamp = vert_mark_.next(P.size());
    for (std::size_t t : region)
        for (std::size_t x : d_.tets[t].vertices)
            if (x != NONE && vert_mark_[x] != vert_stamp) vert_mark_[x] = vert_stamp, verts.push_back(x);
    // Every cone tetrahedron is made of region vertices: a target vertex (or
    // edge_end) the region lacks rules out every apex.
    auto in_verts = [&](std::size_t x) { return x < vert_mark_.size() && vert_mark_[x] == vert_stamp; };
    if (edge_end != NONE ? !in_verts(edge_end) : !(in_verts(tri[0]) && in_verts(tri[1]) && in_verts(tri[2])))
        return false;
    for (std::size_t t : region) {
        const DelaunayTet& r = d_.tets[t];
        for (int k = 0; k < 4; ++k) {
            const std::size_t n = r.neighbors[k];
            if (n != NONE && mark_[n] == stamp) continue;
            bnd.push_back({n, tet_face(r, k)});
        }
    }
    const FaceKey target = face_key(tri[0], tri[1], tri[2]);
    for (int ai = 0; ai < 3; ++ai) {
        const std::size_t apex = tri[ai];
        // Edge recovery passes its apex three times: one cone each.
        if (!in_verts(apex) || (ai > 0 && apex == tri[ai - 1]) || (ai > 1 && apex == tri[0])) continue;
        // The cone holds the target (or the edge to edge_end) only through a
        // boundary face without the apex that holds the target's other two
        // vertices (or edge_end): without one no orientation is worth testing.
        {
            const std::size_t u = tri[(ai + 1) % 3], w = tri[(ai + 2) % 3];
            bool reachable = false;
            for (const SideFace& f : bnd) {
                const auto& g = f.face;
                auto holds = [&](std::size_t x) { return g[0] == x || g[1] == x || g[2] == x; };
                if (holds(apex)) continue;
                if ((edge_end != NONE && holds(edge_end)) || (u != apex && w != apex && holds(u) && holds(w))) {
                    reachable = true;
                    break;
                }
            }
            if (!reachable) continue;
        }
        std::vector<DelaunayTet>& fresh = cone_fresh_;
        fresh.clear();
        bool ok = true, has_target = false;
        for (const SideFace& f : bnd) {
            const auto& g = f.face;
            if (g[0] == apex || g[1] == apex || g[2] == apex) continue;
            // The face is outward, so (g0, g2, g1, apex) is positive.
            std::array<std::size_t, 4> v{g[0], g[2], g[1], apex};
            DelaunayTet r;
            if (v[0] == NONE || v[1] == NONE || v[2] == NONE) {
                // Even permutation bringing infinity to the last place.
                const int i = v[0] == NONE ? 0 : v[1] == NONE ? 1 : 2;
                std::swap(v[i], v[3]);
                std::swap(v[(i + 1) % 3], v[(i + 2) % 3]);
                bool below = false;
                for (std::size_t w : verts) {
                    const double o = orient_3d(P[v[0]], P[v[1]], P[v[2]], P[w]);
                    if (o > 0) ok = false;
                    if (o < 0) below = true;
                }
                ok = ok && below;
            } else {
                ok = orient_3d(P[v[0]], P[v[1]], P[v[2]], P[v[3]]) > 0;
            }
            if (!ok) break;
            r.vertices = v;
            if (edge_end != NONE)
                has_target = has_target || std::find(v.begin(), v.end(), edge_end) != v.end();
            for (int k = 0; k < 4 && !has_target; ++k) has_target = key_of(tet_face(r, k)) == target;
            fresh.push_back(r);
        }
        if (!ok || !has_target || !tiles_exactly(fresh, bnd)) continue;
        commit(region, fresh, bnd);
        return true;
    }
    return false;
}

bool Recovery::edge_exists(std::size_t a, std::size_t b) {
    for (std::size_t t : star(a)) {
        const auto& w = d_.tets[t].vertices;
        if (std::find(w.begin(), w.end(), b) != w.end()) return true;
    }
    return false;
}

// The slots the open segment a-b passes through (each has a face, not
// holding a or b, that the segment crosses) are replaced by the cone from a
// or from b when that tiles them: the generalised flip that brings a
// crossed boundary edge into the tetrahedralisation. The region may not hold
// a boundary face inside nor lose a boundary edge.
bool Recovery::recover_edge(std::size_t a, std::size_t b) {
    if (a == b || edge_exists(a, b)) return true;
    // Edge recovery shares the cavity stage's budget: past it a missing
    // edge is left to the face stages.
    if (work_ > budget_) return false;
    const auto& P = d_.points;
    const Vec3 &A = P[a], &B = P[b];
    std::vector<std::size_t> region;
    std::vector<std::size_t> todo = star(a);
    std::uint32_t seen = next_region_stamp();
    for (std::size_t t : todo) region_mark_[t] = seen;
    auto crossed = [&](std::size_t t) {
        const DelaunayTet& r = d_.tets[t];
        if (!is_finite_tet(r)) return false;
        for (int k = 0; k < 4; ++k) {
            const auto f = tet_face(r, k);
            if (f[0] == a || f[1] == a || f[2] == a || f[0] == b || f[1] == b || f[2] == b) continue;
            const Vec3 &X = P[f[0]], &Y = P[f[1]], &Z = P[f[2]];
            const double oa = orient_3d(X, Y, Z, A), ob = orient_3d(X, Y, Z, B);
            if ((oa > 0 && ob < 0) || (oa < 0 && ob > 0))
                if (edge_crosses(X, Y, Z, A, B)) return true;
        }
        return false;
    };
    // Walk from a's star through crossed slots only.
    std::vector<std::size_t> stack;
    for (std::size_t t : todo)
        if (crossed(t)) stack.push_back(t), region.push_back(t);
    while (!stack.empty() && region.size() <= 64) {
        const std::size_t t = stack.back();
        stack.pop_back();
        for (std::size_t n : d_.tets[t].neighbors) {
            if (n == NONE || !d_.is_live(n) || region_mark_[n] == seen) continue;
            region_mark_[n] = seen;
            if (crossed(n)) stack.push_back(n), region.push_back(n);
        }
    }
    if (region.size() < 2 || region.size() > 64) return false;
    // No boundary face inside the region (marked `in` in region_mark_), and
    // every boundary edge of its slots on its outer faces; those faces'
    // edges are listed only when the slots hold a boundary edge.
    auto allowed = [&](const std::vector<std::size_t>& reg, std::uint32_t in) {
        for (std::size_t t : reg) {
            const DelaunayTet& r = d_.tets[t];
            for (int k = 0; k < 4; ++k)
                if (r.neighbors[k] != NONE && region_mark_[r.neighbors[k]] == in &&
                    kept_face(key_of(tet_face(r, k))))
                    return false;
        }
        std::vector<Edge>& kept = kept_in_region_;
        kept.clear();
        for (std::size_t t : reg) {
            const auto& w = d_.tets[t].vertices;
            for (int i = 0; i < 4; ++i)
                for (int j = i + 1; j < 4; ++j) {
                    const Edge e{std::min(w[i], w[j]), std::max(w[i], w[j])};
                    if (kept_edge(e)) kept.push_back(e);
                }
        }
        if (kept.empty()) return true;
        std::vector<Edge>& outer_edges = outer_edges_;
        outer_edges.clear();
        for (std::size_t t : reg) {
            const DelaunayTet& r = d_.tets[t];
            for (int k = 0; k < 4; ++k) {
                if (r.neighbors[k] != NONE && region_mark_[r.neighbors[k]] == in) continue;
                const auto f = tet_face(r, k);
                for (int i = 0; i < 3; ++i)
                    outer_edges.emplace_back(std::min(f[i], f[(i + 1) % 3]), std::max(f[i], f[(i + 1) % 3]));
            }
        }
        std::sort(outer_edges.begin(), outer_edges.end());
        for (const Edge& e : kept)
            if (!std::binary_search(outer_edges.begin(), outer_edges.end(), e)) return false;
        return true;
    };
    // A region the apex does not see whole grows by the slots behind the
    // faces it sees from outside (a few steps), as long as it keeps every
    // boundary face and edge.
    for (const auto& [apex, other] : {std::pair{a, b}, std::pair{b, a}}) {
        std::vector<std::size_t> reg = region;
        for (int step = 0; step < 12 && reg.size() <= 200; ++step) {
            const std::uint32_t in = next_region_stamp();
            for (std::size_t t : reg) region_mark_[t] = in;
            if (!allowed(reg, in)) break;
            work_ += double(reg.size()) * 64;
            if (try_cone({apex, apex, apex}, reg, other)) return true;
            std::vector<std::size_t> add;
            for (std::size_t t : reg) {
                const DelaunayTet& r = d_.tets[t];
                for (int k = 0; k < 4; ++k) {
                    const std::size_t n = r.neighbors[k];
                    if (n == NONE || region_mark_[n] == in || !d_.is_live(n) || !is_finite_tet(d_.tets[n])) continue;
                    const auto g = tet_face(r, k);
                    if (g[0] == apex || g[1] == apex || g[2] == apex || kept_face(key_of(g))) continue;
                    if (orient_3d(P[g[0]], P[g[2]], P[g[1]], P[apex]) > 0) continue;
                    if (std::find(add.begin(), add.end(), n) == add.end()) add.push_back(n);
                }
            }
            if (add.empty()) break;
            reg.insert(reg.end(), add.begin(), add.end());
        }
    }
    return false;
}

bool Recovery::recover_by_cone(const Tri& tri) {
    // Regions to re-cone: the slots around an edge of a slot that holds two
    // of the target's vertices, and pairs of neighbouring slots that hold all
    // three between them.
    // Nothing changes until a cone is committed (which ends the call), so
    // each vertex's star is walked once.
    std::vector<std::pair<std::size_t, std::vector<std::size_t>>> stars;
    auto star_of = [&](std::size_t v) -> const std::vector<std::size_t>& {
        for (const auto& [w, st] : stars)
            if (w == v) return st;
        stars.emplace_back(v, star(v));
        return stars.back().second;
    };
    std::vector<std::size_t> near;
    for (std::size_t v : tri)
        for (std::size_t t : star_of(v)) near.push_back(t);
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end()), near.end());
    auto count_target = [&](const DelaunayTet& r) {
        int n = 0;
        for (std::size_t x : r.vertices) n += (x == tri[0] || x == tri[1] || x == tri[2]);
        return n;
    };
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    std::vector<std::vector<std::size_t>> pairs;
    for (std::size_t t : near) {
        const DelaunayTet& r = d_.tets[t];
        if (count_target(r) < 2) continue;
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) {
                std::size_t p = r.vertices[i], q = r.vertices[j];
                if (p == NONE || q == NONE) continue;
                if (p > q) std::swap(p, q);
                edges.emplace_back(p, q);
            }
        for (std::size_t n : r.neighbors) {
            if (n == NONE || !d_.is_live(n)) continue;
            std::array<bool, 3> seen{};
            for (const DelaunayTet* x : {&r, static_cast<const DelaunayTet*>(&d_.tets[n])})
                for (std::size_t w : x->vertices)
                    for (int k = 0; k < 3; ++k) seen[k] = seen[k] || w == tri[k];
            if (!seen[0] || !seen[1] || !seen[2]) continue;
            const auto shared = shared_face_indices(r, d_.tets[n]);
            if (!shared || kept_face(key_of(tet_face(r, shared->first)))) continue;
            pairs.push_back({std::min(t, n), std::max(t, n)});
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::vector<std::size_t> ring, finite;
    for (const auto& [p, q] : edges) {
        const bool tp = p == tri[0] || p == tri[1] || p == tri[2];
        const bool tq = q == tri[0] || q == tri[1] || q == tri[2];
        if (tp && tq) continue;  // a target edge: it stays
        if (kept_edge({p, q})) continue;  // a boundary edge: it stays
        ring.clear();
        for (std::size_t t : star_of(p)) {
            const auto& w = d_.tets[t].vertices;
            if (std::find(w.begin(), w.end(), q) != w.end()) ring.push_back(t);
        }
        if (ring.size() >= 2 && try_cone(tri, ring)) return exists(tri);
        // On a hull that is strictly convex at p-q the target lies under
        // the hull faces: re-cone only the finite slots, keeping the hull
        // (this adds the flat tetrahedron between the two diagonals).
        finite.clear();
        for (std::size_t t : ring)
            if (!d_.tets[t].is_ghost()) finite.push_back(t);
        if (!finite.empty() && finite.size() < ring.size() && try_cone(tri, finite)) return exists(tri);
    }
    for (const auto& region : pairs)
        if (try_cone(tri, region)) return exists(tri);
    return false;
}

bool Recovery::recover_by_cavity(const Tri& tri) {
    if (work_ > budget_) return false;
    const auto& P = d_.points;
    const std::size_t a = tri[0], b = tri[1], c = tri[2];
    const Vec3 &A = P[a], &B = P[b], &C = P[c];
    clear_cavity();

    // Only tetrahedra whose box meets the triangle's (slightly widened) box
    // can have an edge crossing it.
    Vec3 lo{std::fmin(A.x, std::fmin(B.x, C.x)), std::fmin(A.y, std::fmin(B.y, C.y)),
            std::fmin(A.z, std::fmin(B.z, C.z))};
    Vec3 hi{std::fmax(A.x, std::fmax(B.x, C.x)), std::fmax(A.y, std::fmax(B.y, C.y)),
            std::fmax(A.z, std::fmax(B.z, C.z))};
    const double pad = 1e-6 * (std::fabs(hi.x - lo.x) + std::fabs(hi.y - lo.y) + std::fabs(hi.z - lo.z) +
                               std::fabs(lo.x) + std::fabs(lo.y) + std::fabs(lo.z) + std::fabs(hi.x) +
                               std::fabs(hi.y) + std::fabs(hi.z));
    lo = {lo.x - pad, lo.y - pad, lo.z - pad};
    hi = {hi.x + pad, hi.y + pad, hi.z + pad};

    // The slots meeting the closed triangle are face-connected (around any
    // point of it the slots holding that point are) and include its
    // vertices' stars, and every slot an edge of which crosses it meets it.
    // So a walk from those stars through the slots that may meet it (their
    // box meets the triangle's, their corners lie on both sides of its plane
    // or on it) finds all of them, at a cost local to the triangle. They are
    // taken in slot order, as a scan would.
    static constexpr int EDGES[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    std::vector<std::size_t>& walk = walk_;
    std::vector<std::size_t>& crossing = crossing_;
    walk.clear();
    crossing.clear();
    // The stars first: star() takes marks of its own.
    for (std::size_t vtx : {a, b, c}) {
        const auto around = star(vtx);
        walk.insert(walk.end(), around.begin(), around.end());
    }
    const std::uint32_t stamp = next_stamp();
    // Each vertex's side of the plane, computed once per call (a vertex is
    // met in some twenty slots); the triangle's own lie on it.
    const std::uint32_t side_stamp = side_mark_.next(P.size());
    if (side_.size() < P.size()) side_.resize(P.size());
    auto side_of = [&](std::size_t x) {
        if (x == a || x == b || x == c) return 0.0;
        if (side_mark_[x] != side_stamp) side_mark_[x] = side_stamp, side_[x] = orient_3d(A, B, C, P[x]);
        return side_[x];
    };
    auto may_meet = [&](const DelaunayTet& r, double* o) {
        const auto& v = r.vertices;
        if (v[0] == NONE || v[1] == NONE || v[2] == NONE || v[3] == NONE) return false;
        const Vec3* q[4] = {&P[v[0]], &P[v[1]], &P[v[2]], &P[v[3]]};
        auto apart = [](double x0, double x1, double x2, double x3, double l, double h) {
            return (x0 < l && x1 < l && x2 < l && x3 < l) || (x0 > h && x1 > h && x2 > h && x3 > h);
        };
        if (apart(q[0]->x, q[1]->x, q[2]->x, q[3]->x, lo.x, hi.x) ||
            apart(q[0]->y, q[1]->y, q[2]->y, q[3]->y, lo.y, hi.y) ||
            apart(q[0]->z, q[1]->z, q[2]->z, q[3]->z, lo.z, hi.z))
            return false;
        bool up = false, down = false;
        for (int k = 0; k < 4; ++k) {
            o[k] = side_of(v[k]);
            up = up || o[k] >= 0;
            down = down || o[k] <= 0;
        }
        return up && down;
    };
    std::size_t seeds = 0;
    for (std::size_t t : walk)
        if (mark_[t] != stamp) mark_[t] = stamp, walk[seeds++] = t;
    walk.resize(seeds);
    for (std::size_t i = 0; i < walk.size(); ++i) {
        const std::size_t t = walk[i];
        const DelaunayTet& r = d_.tets[t];
        double o[4];
        if (!may_meet(r, o)) continue;
        for (std::size_t n : r.neighbors)
            if (n != NONE && mark_[n] != stamp) mark_[n] = stamp, walk.push_back(n);
        const auto& v = r.vertices;
        int hits = 0;
        for (std::size_t x : v) hits += (x == a || x == b || x == c);
        if (hits == 3) continue;
        bool pos = false, neg = false;
        for (int k = 0; k < 4; ++k) {
            if (v[k] == a || v[k] == b || v[k] == c) continue;
            if (o[k] > PLANE_EPS) pos = true;
            if (o[k] < -PLANE_EPS) neg = true;
        }
        if (!pos || !neg) continue;
        for (const auto& e : EDGES) {
            const std::size_t va = v[e[0]], vb = v[e[1]];
            if (va == a || va == b || va == c || vb == a || vb == b || vb == c) continue;
            if (!(o[e[0]] * o[e[1]] < 0)) continue;
            if (edge_crosses(A, B, C, P[va], P[vb])) {
                crossing.push_back(t);
                break;
            }
        }
    }
    work_ += double(walk.size());
    std::sort(crossing.begin(), crossing.end());
    for (std::size_t t : crossing) add_to_cavity(t);
    if (cavity_.empty()) return false;

    constexpr int MAX_GROWTH = 8;
    const std::size_t limit = std::max<std::size_t>(20, d_.tets.size() / 4);
    int attempts = 0;
    std::vector<std::size_t> pos_v, neg_v;
    std::vector<SideFace> pos_f, neg_f;
    SideResult rp, rn;
    std::vector<std::size_t> last_pos_v, last_neg_v;
    std::vector<SideFace> last_pos_f, last_neg_f;
    bool have_p = false, have_n = false;
    for (;;) {
        if (cavity_.size() > limit) return false;
        work_ += 20.0 * double(cavity_.size());
        if (work_ > budget_) return false;
        pos_v.clear();
        neg_v.clear();
        pos_f.clear();
        neg_f.clear();
        for (std::size_t t : cavity_) {
            for (std::size_t x : d_.tets[t].vertices) {
                if (x == a || x == b || x == c || x == NONE) continue;
                const double o = side_of(x);
                auto& list = o > PLANE_EPS ? pos_v : neg_v;
                if ((o > PLANE_EPS || o < -PLANE_EPS) && std::find(list.begin(), list.end(), x) == list.end())
                    list.push_back(x);
            }
        }
        for (std::size_t t : cavity_) {
            const DelaunayTet& r = d_.tets[t];
            for (int k = 0; k < 4; ++k) {
                const std::size_t n = r.neighbors[k];
                if (n != NONE && in_cavity(n)) continue;
                const auto f = tet_face(r, k);
                if (f[0] == NONE || f[1] == NONE || f[2] == NONE) continue;
                const Vec3 cen{(P[f[0]].x + P[f[1]].x + P[f[2]].x) / 3, (P[f[0]].y + P[f[1]].y + P[f[2]].y) / 3,
                               (P[f[0]].z + P[f[1]].z + P[f[2]].z) / 3};
                (orient_3d(A, B, C, cen) > 0 ? pos_f : neg_f).push_back({n, f});
            }
        }
        // A side fill depends only on the side's vertices and faces (in
        // order); growth usually changes one side, so the other's fill is
        // reused. When the positive side fails its missing face drives the
        // growth, so the negative side is not filled at all.
        auto same_faces = [](const std::vector<SideFace>& x, const std::vector<SideFace>& y) {
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (x[i].face != y[i].face) return false;
            return true;
        };
        if (!(have_p && pos_v == last_pos_v && same_faces(pos_f, last_pos_f))) {
            rp = fill_side(tri, pos_v, pos_f, Side::Positive);
            last_pos_v = pos_v, last_pos_f = pos_f, have_p = true;
        }
        if (rp.ok && !(have_n && neg_v == last_neg_v && same_faces(neg_f, last_neg_f))) {
            rn = fill_side(tri, neg_v, neg_f, Side::Negative);
            last_neg_v = neg_v, last_neg_f = neg_f, have_n = true;
        }
        if (rp.ok && rn.ok) break;
        const FaceKey missing = key_of(!rp.ok ? rp.missing : rn.missing);
        ++attempts;
        bool grown = false;
        for (const auto* list : {&pos_f, &neg_f}) {
            for (const SideFace& f : *list) {
                if (key_of(f.face) != missing || f.outside == NONE) continue;
                if (!d_.is_live(f.outside) || !is_finite_tet(d_.tets[f.outside]) || in_cavity(f.outside)) continue;
                add_to_cavity(f.outside);
                grown = true;
                break;
            }
            if (grown) break;
        }
        if (!grown) {
            // The finite slots around the triangle's vertices that touch the
            // cavity, in slot order.
            for (std::size_t vtx : {a, b, c}) {
                std::vector<std::size_t> around = star(vtx);
                std::sort(around.begin(), around.end());
                for (std::size_t t : around) {
                    if (in_cavity(t)) continue;
                    const DelaunayTet& r = d_.tets[t];
                    if (!is_finite_tet(r)) continue;
                    bool touches = false;
                    for (std::size_t n : r.neighbors) touches = touches || (n != NONE && in_cavity(n));
                    if (!touches) continue;
                    add_to_cavity(t);
                    grown = true;
                }
            }
        }
        if (!grown) return false;
        // A cavity that closes does so within a few steps (on the surfaces
        // welded from thin triangles, five at most); one that still misses
        // a face after eight is left to the interior-point stage.
        if (attempts >= MAX_GROWTH) return false;
    }

    // Commit, unless the new tetrahedra lose volume.
    double v_old = 0, v_new = 0;
    for (std::size_t t : cavity_) v_old += tet_abs_volume(P, d_.tets[t].vertices);
    for (const auto* side : {&rp.tets, &rn.tets})
        for (const Tet& t : *side) v_new += tet_abs_volume(P, t);
    if (v_new < v_old * (1 - 1e-9)) return false;  // relative: rounding of the sums only

    std::vector<DelaunayTet> fresh;
    for (const auto* side : {&rp.tets, &rn.tets}) {
        for (const Tet& t : *side) {
            DelaunayTet r;
            r.vertices = t;
            fresh.push_back(r);
        }
    }
    std::vector<SideFace> outside = pos_f;
    outside.insert(outside.end(), neg_f.begin(), neg_f.end());
    if (!tiles_exactly(fresh, outside)) return false;
    commit(cavity_, fresh, outside);
    return exists(tri);
}

const SideResult& Recovery::fill_side(const Tri& tri, const std::vector<std::size_t>& verts,
                                      const std::vector<SideFace>& faces, Side side) {
    std::vector<std::size_t> key;
    key.reserve(5 + verts.size() + 3 * faces.size());
    key.push_back(side == Side::Positive);
    key.insert(key.end(), tri.begin(), tri.end());
    key.push_back(verts.size());
    key.insert(key.end(), verts.begin(), verts.end());
    for (const SideFace& f : faces) key.insert(key.end(), f.face.begin(), f.face.end());
    const auto it = fills_.find(key);
    if (it != fills_.end()) return it->second;
    // Bounded memory: the table starts over past a few megabytes.
    if (fill_bytes_ > (std::size_t(8) << 20)) fills_.clear(), fill_bytes_ = 0;
    SideResult r = delaunize_cavity_side(d_.points, tri, verts, faces, side);
    fill_bytes_ += sizeof(std::size_t) * key.size() + sizeof(Tet) * r.tets.size() + 64;
    return fills_.emplace(std::move(key), std::move(r)).first->second;
}

// The new tetrahedra fill the removed ones exactly (given that all are
// positively oriented) when each boundary face of the removed set is a face
// of exactly one new tetrahedron and every other face of a new tetrahedron
// is shared by exactly two. The side fills are only checked for volume
// loss, so an overlapping fill would otherwise be committed and leave
// one-sided neighbour links.
// Both face lists sorted (a few hundred faces at most: cheaper than maps).
bool tiles_exactly(const std::vector<DelaunayTet>& fresh, const std::vector<SideFace>& boundary) {
    std::vector<FaceKey> faces, outer;
    faces.reserve(4 * fresh.size());
    for (const DelaunayTet& t : fresh)
        for (int k = 0; k < 4; ++k) faces.push_back(key_of(tet_face(t, k)));
    outer.reserve(boundary.size());
    for (const SideFace& f : boundary) outer.push_back(key_of(f.face));
    std::sort(faces.begin(), faces.end());
    std::sort(outer.begin(), outer.end());
    if (std::adjacent_find(outer.begin(), outer.end()) != outer.end()) return false;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < faces.size();) {
        std::size_t j = i + 1;
        while (j < faces.size() && faces[j] == faces[i]) ++j;
        const bool on_boundary = std::binary_search(outer.begin(), outer.end(), faces[i]);
        if (on_boundary ? j - i != 1 : j - i != 2) return false;
        matched += on_boundary;
        i = j;
    }
    return matched == outer.size();
}

// Replaces the slots `old` by `fresh` (neighbour links ignored) and links
// the new slots among themselves and to the slots across `outside_faces`.
void Recovery::commit(const std::vector<std::size_t>& old, const std::vector<DelaunayTet>& fresh,
                      const std::vector<SideFace>& outside_faces) {
    for (std::size_t t : old) {
        census_add(census_, d_.tets[t], -1);
        d_.release_tet(t);
    }
    std::vector<std::size_t> ids;
    for (const DelaunayTet& t : fresh) {
        DelaunayTet r;
        r.vertices = t.vertices;
        const std::size_t id = d_.alloc_tet(r);
        census_add(census_, d_.tets[id], 1);
        note_hints(id);
        ids.push_back(id);
    }
    // Inner links through the new faces sorted by key, in creation order
    // among equal keys (each face of a sound fill is shared by at most two
    // new tetrahedra; the first two holding a face are linked).
    struct NewFace {
        FaceKey key;
        std::size_t id;
        int k;
    };
    std::vector<NewFace> open;
    open.reserve(4 * ids.size());
    for (std::size_t id : ids)
        for (int k = 0; k < 4; ++k) open.push_back({key_of(tet_face(d_.tets[id], k)), id, k});
    std::stable_sort(open.begin(), open.end(), [](const NewFace& x, const NewFace& y) { return x.key < y.key; });
    for (std::size_t i = 0; i + 1 < open.size(); ++i) {
        if (open[i].key != open[i + 1].key || (i > 0 && open[i - 1].key == open[i].key)) continue;
        d_.tets[open[i].id].neighbors[open[i].k] = open[i + 1].id;
        d_.tets[open[i + 1].id].neighbors[open[i + 1].k] = open[i].id;
    }
    for (const SideFace& f : outside_faces) {
        const std::size_t t = f.outside;
        if (t == NONE || !d_.is_live(t)) continue;
        const FaceKey fk = key_of(f.face);
        const auto it = std::lower_bound(open.begin(), open.end(), fk,
                                         [](const NewFace& x, const FaceKey& y) { return x.key < y; });
        if (it == open.end() || it->key != fk) continue;
        const std::size_t n = it->id;
        const int k = it->k;
        d_.tets[n].neighbors[k] = t;
        for (int j = 0; j < 4; ++j) {
            if (key_of(tet_face(d_.tets[t], j)) == fk) {
                d_.tets[t].neighbors[j] = n;
                break;
            }
        }
    }
}

// Last resort for a triangle the flips and cavity fills cannot restore,
// typically because tetrahedra made of the surface's own vertices cross one
// of its edges in a way no tetrahedralisation of those vertices avoids (a
// twisted prism is the classic case). The patch is the triangle plus, across
// each of its edges that is missing, the boundary triangles holding that
// edge, until every edge on the patch's rim exists. The tetrahedra meeting
// the patch (an edge of theirs crosses a patch triangle, or a missing patch
// edge crosses a face of theirs) form a cavity whose boundary the rim splits
// into two discs; each disc closed by the patch bounds one side. A side is
// coned from one of its vertices when every cone tetrahedron is positive,
// otherwise from a new point in its kernel (the centre of the largest ball
// inside all of its faces' inner half-spaces). Positive cones over the two
// closed sides have winding numbers that add up to the cavity's, so they
// tile it exactly; the cavity's boundary faces stay, no boundary face or
// edge inside it is lost and no vertex vanishes. A side needing a point lies
// on one side of the surface: a point outside the solid is never part of
// the selected tetrahedra and the caller drops it. One layer of growth on
// the far side is tried when a side has no kernel.
bool Recovery::recover_with_steiner(const Tri& tri) {
    const auto& P = d_.points;
    std::vector<Tri> patch{tri};
    std::unordered_set<FaceKey, KeyHash> patch_keys{face_key(tri[0], tri[1], tri[2])};
    std::map<Edge, int> uses;
    for (;;) {
        uses.clear();
        for (const Tri& t : patch)
            for (int k = 0; k < 3; ++k) ++uses[edge_of(t[k], t[(k + 1) % 3])];
        bool added = false;
        for (const auto& [e, n] : uses) {
            if (n != 1 || edge_exists(e.first, e.second)) continue;
            const auto it = edge_tris_.find(e);
            if (it == edge_tris_.end()) return false;
            for (std::size_t i : it->second) {
                const Tri& o = (*tris_)[i];
                if (!patch_keys.insert(face_key(o[0], o[1], o[2])).second) continue;
                patch.push_back(o);
                added = true;
            }
        }
        if (!added) break;
        // Missing edges come one or two per triangle on these surfaces; a
        // patch spreading further is a tangle no local cone will settle.
        if (patch.size() > 8) return false;
    }
    std::vector<Edge> rim, inner_missing;
    std::set<Edge> rim_set, patch_edges;
    for (const auto& [e, n] : uses) {
        patch_edges.insert(e);
        if (n == 1) {
            rim.push_back(e);
            rim_set.insert(e);
        } else if (n == 2) {
            if (!edge_exists(e.first, e.second)) inner_missing.push_back(e);
        } else {
            return false;  // a non-manifold patch
        }
    }
    // Every patch vertex on the rim: a vertex inside the patch would sit
    // inside the cavity and vanish with it.
    {
        std::set<std::size_t> on_rim;
        for (const Edge& e : rim) on_rim.insert(e.first), on_rim.insert(e.second);
        for (const Tri& t : patch)
            for (std::size_t v : t)
                if (!on_rim.count(v)) return false;
    }
    for (const Edge& e : rim)
        if (!edge_exists(e.first, e.second)) return false;

    auto sign = [](double o) { return o > 0 ? 1 : o < 0 ? -1 : 0; };
    static constexpr int EDGES[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    auto meets = [&](std::size_t t) {
        const DelaunayTet& r = d_.tets[t];
        if (!is_finite_tet(r)) return false;
        const auto& v = r.vertices;
        for (const Tri& pt : patch) {
            const Vec3 &A = P[pt[0]], &B = P[pt[1]], &C = P[pt[2]];
            int o[4];
            for (int k = 0; k < 4; ++k) o[k] = sign(orient_3d(A, B, C, P[v[k]]));
            for (const auto& e : EDGES) {
                const std::size_t x = v[e[0]], y = v[e[1]];
                if (x == pt[0] || x == pt[1] || x == pt[2] || y == pt[0] || y == pt[1] || y == pt[2]) continue;
                if (o[e[0]] * o[e[1]] < 0 && edge_crosses(A, B, C, P[x], P[y])) return true;
            }
        }
        for (const Edge& e : inner_missing) {
            const Vec3 &A = P[e.first], &B = P[e.second];
            for (int k = 0; k < 4; ++k) {
                const auto f = tet_face(r, k);
                if (std::find(f.begin(), f.end(), e.first) != f.end() ||
                    std::find(f.begin(), f.end(), e.second) != f.end())
                    continue;
                const Vec3 &X = P[f[0]], &Y = P[f[1]], &Z = P[f[2]];
                if (sign(orient_3d(X, Y, Z, A)) * sign(orient_3d(X, Y, Z, B)) < 0 && edge_crosses(X, Y, Z, A, B))
                    return true;
            }
        }
        return false;
    };
    // Patch cavities hold tens of tetrahedra; the cap bounds the side's
    // linear program and the closure checks.
    constexpr std::size_t MAX_CAVITY = 400;
    std::vector<std::size_t> omega;
    std::unordered_set<std::size_t> in_omega;
    for (const Tri& t : patch)
        for (std::size_t v : t)
            for (std::size_t s : star(v))
                if (!in_omega.count(s) && meets(s)) omega.push_back(s), in_omega.insert(s);
    for (std::size_t i = 0; i < omega.size() && omega.size() <= MAX_CAVITY; ++i)
        for (std::size_t n : d_.tets[omega[i]].neighbors)
            if (n != NONE && d_.is_live(n) && !in_omega.count(n) && meets(n)) omega.push_back(n), in_omega.insert(n);
    if (omega.empty() || omega.size() > MAX_CAVITY) return false;

    using Face = std::array<std::size_t, 3>;
    auto has_directed = [](const Face& f, std::size_t u, std::size_t v) {
        for (int k = 0; k < 3; ++k)
            if (f[k] == u && f[(k + 1) % 3] == v) return true;
        return false;
    };
    // The patch wound consistently: neighbours run a shared edge opposite ways.
    std::vector<Face> wound;
    {
        wound.push_back({patch[0][0], patch[0][1], patch[0][2]});
        std::vector<char> done(patch.size(), 0);
        done[0] = 1;
        for (bool progress = true; progress;) {
            progress = false;
            for (std::size_t j = 1; j < patch.size(); ++j) {
                if (done[j]) continue;
                Face f{patch[j][0], patch[j][1], patch[j][2]};
                for (const Face& g : wound) {
                    int shared = 0;
                    for (std::size_t x : f) shared += std::find(g.begin(), g.end(), x) != g.end();
                    if (shared != 2) continue;
                    bool same = false;
                    for (int k = 0; k < 3; ++k)
                        if (has_directed(g, f[k], f[(k + 1) % 3])) same = true;
                    if (same) std::swap(f[1], f[2]);
                    done[j] = 1;
                    wound.push_back(f);
                    progress = true;
                    break;
                }
            }
        }
        if (wound.size() != patch.size()) return false;
    }

    // A new point exactly in the plane of a boundary triangle whose box holds
    // it might lie on that triangle (one still missing and crossing the
    // side): refused, so no new point is ever on the boundary.
    auto on_boundary_plane = [&](const Vec3& q) {
        if (tri_boxes_.size() != tris_->size()) {
            tri_boxes_.clear();
            for (const Tri& t : *tris_) {
                const Vec3 &A = P[t[0]], &B = P[t[1]], &C = P[t[2]];
                tri_boxes_.push_back({std::fmin(A.x, std::fmin(B.x, C.x)), std::fmax(A.x, std::fmax(B.x, C.x)),
                                      std::fmin(A.y, std::fmin(B.y, C.y)), std::fmax(A.y, std::fmax(B.y, C.y)),
                                      std::fmin(A.z, std::fmin(B.z, C.z)), std::fmax(A.z, std::fmax(B.z, C.z))});
            }
        }
        for (std::size_t i = 0; i < tris_->size(); ++i) {
            const auto& bx = tri_boxes_[i];
            if (q.x < bx[0] || q.x > bx[1] || q.y < bx[2] || q.y > bx[3] || q.z < bx[4] || q.z > bx[5]) continue;
            const Tri& t = (*tris_)[i];
            if (orient_3d(P[t[0]], P[t[1]], P[t[2]], q) == 0) return true;
        }
        return false;
    };
    // A construction whose worst tetrahedron is poorly shaped is kept while
    // a layer more around its poor sides is tried (more room for the apex).
    struct Candidate {
        std::vector<std::size_t> removed;
        std::vector<DelaunayTet> fresh;
        std::vector<SideFace> bnd;
        std::vector<Vec3> added;
        double q = -1;
    };
    Candidate keep;
    auto finish = [&](Candidate& c) {
        if (c.q < 0) return false;
        for (const Vec3& q : c.added) {
            d_.points.push_back(q);
            hint_.push_back(NONE);
        }
        steiner_ += c.added.size();
        commit(c.removed, c.fresh, c.bnd);
        return exists(tri);
    };
    for (int growth = 0;; ++growth) {
        // Cavity boundary; no boundary face or edge, nor vertex, inside it.
        std::vector<SideFace> bnd;
        std::set<Edge> bnd_edges;
        std::set<std::size_t> bnd_verts;
        for (std::size_t t : omega) {
            const DelaunayTet& r = d_.tets[t];
            for (int k = 0; k < 4; ++k) {
                const auto f = tet_face(r, k);
                if (r.neighbors[k] != NONE && in_omega.count(r.neighbors[k])) {
                    if (kept_face(key_of(f))) return finish(keep);
                    continue;
                }
                bnd.push_back({r.neighbors[k], f});
                for (int i = 0; i < 3; ++i) bnd_edges.insert(edge_of(f[i], f[(i + 1) % 3])), bnd_verts.insert(f[i]);
            }
        }
        for (std::size_t t : omega) {
            const auto& v = d_.tets[t].vertices;
            for (std::size_t x : v)
                if (!bnd_verts.count(x)) return finish(keep);
            for (const auto& e : EDGES) {
                const Edge g = edge_of(v[e[0]], v[e[1]]);
                if (!bnd_edges.count(g) && kept_edge(g) && !patch_edges.count(g)) return finish(keep);
            }
        }
        for (const Edge& e : rim)
            if (!bnd_edges.count(e)) return finish(keep);
        for (const auto& [e, n] : uses)
            if (n == 2 && bnd_edges.count(e)) return finish(keep);

        // The two discs the rim cuts the cavity boundary into.
        std::map<Edge, std::vector<std::size_t>> by_edge;
        for (std::size_t i = 0; i < bnd.size(); ++i)
            for (int k = 0; k < 3; ++k) by_edge[edge_of(bnd[i].face[k], bnd[i].face[(k + 1) % 3])].push_back(i);
        std::vector<int> comp(bnd.size(), -1);
        int ncomp = 0;
        for (std::size_t s = 0; s < bnd.size(); ++s) {
            if (comp[s] >= 0) continue;
            if (ncomp == 2) return finish(keep);
            std::vector<std::size_t> stack{s};
            comp[s] = ncomp;
            while (!stack.empty()) {
                const std::size_t i = stack.back();
                stack.pop_back();
                for (int k = 0; k < 3; ++k) {
                    const Edge e = edge_of(bnd[i].face[k], bnd[i].face[(k + 1) % 3]);
                    if (rim_set.count(e)) continue;
                    for (std::size_t j : by_edge[e])
                        if (comp[j] < 0) comp[j] = ncomp, stack.push_back(j);
                }
            }
            ++ncomp;
        }
        if (ncomp != 2) return finish(keep);

        // Each disc closed by the patch, wound to run every rim edge opposite
        // to the disc's face on it.
        std::vector<Face> sides[2];
        bool flip[2] = {false, false};
        for (int c = 0; c < 2; ++c) {
            for (std::size_t i = 0; i < bnd.size(); ++i)
                if (comp[i] == c) sides[c].push_back(bnd[i].face);
            const Edge e = rim[0];
            bool disc_forward = false, found = false;
            for (const Face& f : sides[c]) {
                if (has_directed(f, e.first, e.second)) disc_forward = true, found = true;
                if (has_directed(f, e.second, e.first)) found = true;
            }
            if (!found) return finish(keep);
            bool patch_forward = false;
            for (const Face& f : wound) patch_forward = patch_forward || has_directed(f, e.first, e.second);
            flip[c] = patch_forward == disc_forward;
            for (Face f : wound) {
                if (flip[c]) std::swap(f[1], f[2]);
                sides[c].push_back(f);
            }
            std::map<Edge, int> directed;
            for (const Face& f : sides[c])
                for (int k = 0; k < 3; ++k) ++directed[{f[k], f[(k + 1) % 3]}];
            for (const auto& [de, n] : directed) {
                const auto rev = directed.find({de.second, de.first});
                if (n != 1 || rev == directed.end() || rev->second != 1) return finish(keep);
            }
        }
        if (flip[0] == flip[1]) return finish(keep);

        // Apex per side: a vertex of the side when it sees every face from
        // inside, else a point of the side's kernel.
        // A side of no volume on the hull (a flat hull quad whose other
        // diagonal the hull holds) is emptied: the hull faces over it are
        // replaced by ghosts over the patch, a 2-2 flip of the hull.
        int flat = -1;
        for (int c = 0; c < 2 && flat < 0; ++c) {
            bool all = true;
            const Tri& t0 = patch[0];
            for (std::size_t i = 0; i < bnd.size() && all; ++i) {
                if (comp[i] != c) continue;
                const SideFace& f = bnd[i];
                all = f.outside != NONE && d_.is_live(f.outside) && d_.tets[f.outside].is_ghost();
                for (std::size_t x : f.face) all = all && orient_3d(P[t0[0]], P[t0[1]], P[t0[2]], P[x]) == 0;
            }
            for (const Tri& t : patch)
                for (std::size_t x : t) all = all && orient_3d(P[t0[0]], P[t0[1]], P[t0[2]], P[x]) == 0;
            if (all) flat = c;
        }
        std::vector<DelaunayTet> fresh;
        std::vector<Vec3> added;
        double side_q[2] = {1, 1};
        int failed_side = -1;
        for (int c = 0; c < 2 && failed_side < 0; ++c) {
            if (c == flat) {
                for (const Face& f : sides[1 - c]) {
                    if (!patch_keys.count(key_of(f))) continue;
                    DelaunayTet r;
                    r.vertices = {f[0], f[1], f[2], NONE};
                    fresh.push_back(r);
                }
                continue;
            }
            auto cone = [&](std::size_t apex, const Vec3& q, std::vector<DelaunayTet>& out) {
                for (const Face& f : sides[c]) {
                    if (f[0] == apex || f[1] == apex || f[2] == apex) continue;
                    if (!(orient_3d(P[f[0]], P[f[2]], P[f[1]], q) > 0)) return false;
                    DelaunayTet r;
                    r.vertices = {f[0], f[2], f[1], apex};
                    out.push_back(r);
                }
                return true;
            };
            std::vector<std::size_t> verts;
            for (const Face& f : sides[c])
                for (std::size_t x : f)
                    if (std::find(verts.begin(), verts.end(), x) == verts.end()) verts.push_back(x);
            // The best-shaped cone wins; a new point only when no vertex
            // will do or its cone is markedly better shaped than theirs.
            std::vector<DelaunayTet> best;
            double best_q = -1;
            auto quality = [&](const std::vector<DelaunayTet>& out, const Vec3* extra) {
                double q = 1e300;
                for (const DelaunayTet& r : out) {
                    const Vec3* x[4];
                    for (int i = 0; i < 4; ++i) x[i] = r.vertices[i] < P.size() ? &P[r.vertices[i]] : extra;
                    q = std::min(q, shape_quality(*x[0], *x[1], *x[2], *x[3]));
                }
                return q;
            };
            for (std::size_t apex : verts) {
                std::vector<DelaunayTet> out;
                if (!cone(apex, P[apex], out)) continue;
                const double q = quality(out, nullptr);
                if (q > best_q) best_q = q, best = std::move(out);
            }
            // A vertex cone at a fifth of the regular shape is kept as is.
            if (best_q < 0.2) {
                const auto k = kernel_point(P, sides[c]);
                std::vector<DelaunayTet> out;
                if (k && !on_boundary_plane(*k) && cone(P.size() + added.size(), *k, out)) {
                    const double q = quality(out, &*k);
                    if (best_q < 0 || q > 2 * best_q) {
                        fresh.insert(fresh.end(), out.begin(), out.end());
                        added.push_back(*k);
                        side_q[c] = q;
                        continue;
                    }
                }
            }
            if (best_q >= 0) {
                fresh.insert(fresh.end(), best.begin(), best.end());
                side_q[c] = best_q;
                continue;
            }
            failed_side = c;
        }
        if (failed_side >= 0) {
            // On a nearly flat, finely split wall a side's kernel can stay
            // empty for several layers: a side without one grows further
            // than one that only wants a better shape.
            if (growth >= 10) return finish(keep);
            // Grow across the faces that keep the side's kernel empty (the
            // deepest point sees them from outside), never across a boundary
            // face or a face on the rim.
            const auto q = deepest_point(P, sides[failed_side]);
            bool grown = false;
            for (std::size_t i = 0; i < bnd.size(); ++i) {
                if (comp[i] != failed_side) continue;
                const SideFace& f = bnd[i];
                if (f.outside == NONE || !d_.is_live(f.outside) || !is_finite_tet(d_.tets[f.outside])) continue;
                if (in_omega.count(f.outside) || kept_face(key_of(f.face))) continue;
                bool on_rim = false;
                for (int k = 0; k < 3; ++k) on_rim = on_rim || rim_set.count(edge_of(f.face[k], f.face[(k + 1) % 3]));
                if (on_rim) continue;
                if (q && orient_3d(P[f.face[0]], P[f.face[1]], P[f.face[2]], *q) < 0) continue;
                omega.push_back(f.outside);
                in_omega.insert(f.outside);
                grown = true;
            }
            // Else the tetrahedra across the side's faces on the rim (a flip
            // around a rim edge; the rim must stay on the cavity's boundary).
            for (std::size_t i = 0; i < bnd.size() && !grown; ++i) {
                if (comp[i] != failed_side) continue;
                const SideFace& f = bnd[i];
                if (f.outside == NONE || !d_.is_live(f.outside) || !is_finite_tet(d_.tets[f.outside])) continue;
                if (in_omega.count(f.outside) || kept_face(key_of(f.face))) continue;
                if (q && orient_3d(P[f.face[0]], P[f.face[1]], P[f.face[2]], *q) < 0) continue;
                omega.push_back(f.outside);
                in_omega.insert(f.outside);
                grown = true;
            }
            // Else any side face that is no boundary face: a wider cavity
            // whose side the next round may still cone.
            for (std::size_t i = 0; i < bnd.size() && !grown; ++i) {
                if (comp[i] != failed_side) continue;
                const SideFace& f = bnd[i];
                if (f.outside == NONE || !d_.is_live(f.outside) || !is_finite_tet(d_.tets[f.outside])) continue;
                if (in_omega.count(f.outside) || kept_faces_.count(key_of(f.face))) continue;
                omega.push_back(f.outside);
                in_omega.insert(f.outside);
                grown = true;
            }
            if (!grown || omega.size() > MAX_CAVITY) return finish(keep);
            continue;
        }
        const std::vector<SideFace> sides_faces = bnd;
        std::vector<std::size_t> removed = omega;
        if (flat >= 0) {
            std::unordered_set<std::size_t> gone(omega.begin(), omega.end());
            for (std::size_t i = 0; i < bnd.size(); ++i)
                if (comp[i] == flat && gone.insert(bnd[i].outside).second) removed.push_back(bnd[i].outside);
            bnd.clear();
            for (std::size_t t : removed) {
                const DelaunayTet& r = d_.tets[t];
                for (int k = 0; k < 4; ++k)
                    if (r.neighbors[k] == NONE || !gone.count(r.neighbors[k]))
                        bnd.push_back({r.neighbors[k], tet_face(r, k)});
            }
        }
        if (!tiles_exactly(fresh, bnd)) return finish(keep);
        Candidate cand{removed, fresh, bnd, added, std::min(side_q[0], side_q[1])};
        if (cand.q > keep.q) keep = std::move(cand);
        // Below a twentieth of the regular shape (dihedral angles of a few
        // degrees) another layer is worth its cost.
        if (keep.q >= 0.05 || growth >= 4) return finish(keep);
        bool grown = false;
        for (std::size_t i = 0; i < comp.size(); ++i) {
            if (comp[i] == flat || side_q[comp[i]] >= 0.05) continue;
            const SideFace& f = sides_faces[i];
            if (f.outside == NONE || !d_.is_live(f.outside) || !is_finite_tet(d_.tets[f.outside])) continue;
            if (in_omega.count(f.outside) || kept_face(key_of(f.face))) continue;
            bool on_rim = false;
            for (int k = 0; k < 3; ++k) on_rim = on_rim || rim_set.count(edge_of(f.face[k], f.face[(k + 1) % 3]));
            if (on_rim) continue;
            omega.push_back(f.outside);
            in_omega.insert(f.outside);
            grown = true;
        }
        if (!grown || omega.size() > MAX_CAVITY) return finish(keep);
    }
}

}  // namespace

bool face_exists_in_tets(const Delaunay3D& d, std::size_t a, std::size_t b, std::size_t c) {
    const FaceKey k = face_key(a, b, c);
    for (std::size_t t = 0; t < d.tets.size(); ++t) {
        if (!d.is_live(t)) continue;
        for (int j = 0; j < 4; ++j)
            if (key_of(tet_face(d.tets[t], j)) == k) return true;
    }
    return false;
}

SideResult delaunize_cavity_side(const std::vector<Vec3>& P, const Tri& target,
                                 const std::vector<std::size_t>& side_vertices,
                                 const std::vector<SideFace>& side_faces, Side side) {
    SideResult res;
    const std::array<std::size_t, 3> tgt{target[0], target[1], target[2]};
    if (side_vertices.empty()) {
        if (side_faces.empty()) {
            res.ok = true;
        } else {
            res.missing = side_faces[0].face;
        }
        return res;
    }
    std::vector<std::size_t> local;
    std::unordered_map<std::size_t, std::size_t> index;
    auto add = [&](std::size_t g) {
        if (g < P.size() && index.emplace(g, local.size()).second) local.push_back(g);
    };
    for (std::size_t g : tgt) add(g);
    for (std::size_t g : side_vertices) add(g);
    for (const SideFace& f : side_faces)
        for (std::size_t g : f.face) add(g);
    res.missing = tgt;
    if (local.size() < 4) return res;
    std::vector<Vec3> lp;
    lp.reserve(local.size());
    for (std::size_t g : local) lp.push_back(P[g]);
    Delaunay3D sub(std::move(lp));
    // Cospherical points let the private tetrahedralisation pick the other
    // diagonal of a flat quad the side must keep; flip it back. A face the
    // flips cannot restore fails the side at once (the rest would be flips
    // for nothing).
    {
        Recovery fix(sub);
        auto repair = [&](const std::array<std::size_t, 3>& f) {
            Tri lt;
            for (int k = 0; k < 3; ++k) {
                const auto it = index.find(f[k]);
                if (it == index.end()) return true;
                lt[k] = it->second;
            }
            return fix.exists(lt) || fix.recover_by_cone(lt);
        };
        for (const SideFace& f : side_faces) {
            if (!repair(f.face)) {
                res.missing = f.face;
                return res;
            }
        }
        if (!repair(tgt)) return res;
    }
    std::vector<Tet> tets = sub.extract_tets();
    if (tets.empty()) return res;
    for (Tet& t : tets)
        for (std::size_t& v : t) v = local[v];

    std::unordered_map<FaceKey, std::vector<std::size_t>, KeyHash> faces;
    for (std::size_t i = 0; i < tets.size(); ++i) {
        const Tet& t = tets[i];
        const FaceKey fk[4] = {face_key(t[1], t[2], t[3]), face_key(t[0], t[2], t[3]), face_key(t[0], t[1], t[3]),
                               face_key(t[0], t[1], t[2])};
        for (const FaceKey& k : fk) faces[k].push_back(i);
    }
    std::unordered_set<FaceKey, KeyHash> required;
    for (const SideFace& f : side_faces) {
        if (!faces.count(key_of(f.face))) {
            res.missing = f.face;
            return res;
        }
        required.insert(key_of(f.face));
    }
    const FaceKey tk = face_key(tgt[0], tgt[1], tgt[2]);
    if (!faces.count(tk)) return res;
    required.insert(tk);

    const Vec3 &A = P[tgt[0]], &B = P[tgt[1]], &C = P[tgt[2]];
    std::size_t seed = NONE;
    for (std::size_t i : faces[tk]) {
        std::size_t opp = NONE;
        for (std::size_t v : tets[i])
            if (v != tgt[0] && v != tgt[1] && v != tgt[2]) opp = v;
        if (opp == NONE) continue;
        const double o = orient_3d(A, B, C, P[opp]);
        if (side == Side::Positive ? o > PLANE_EPS : o < -PLANE_EPS) {
            seed = i;
            break;
        }
    }
    if (seed == NONE) return res;

    std::vector<char> visited(tets.size(), 0);
    std::vector<std::size_t> stack{seed}, order;
    while (!stack.empty()) {
        const std::size_t i = stack.back();
        stack.pop_back();
        if (visited[i]) continue;
        visited[i] = 1;
        order.push_back(i);
        const Tet& t = tets[i];
        const FaceKey fk[4] = {face_key(t[1], t[2], t[3]), face_key(t[0], t[2], t[3]), face_key(t[0], t[1], t[3]),
                               face_key(t[0], t[1], t[2])};
        for (const FaceKey& k : fk) {
            if (required.count(k)) continue;
            for (std::size_t j : faces[k])
                if (!visited[j]) stack.push_back(j);
        }
    }
    for (std::size_t i : order) {
        Tet t = tets[i];
        if (orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) < 0) std::swap(t[0], t[1]);
        res.tets.push_back(t);
    }
    res.ok = true;
    return res;
}

RecoveryResult recover_faces(Delaunay3D& d, const std::vector<Tri>& tris) {
    for (const Tri& t : tris)
        for (std::size_t v : t)
            if (v >= d.points.size()) throw std::out_of_range("boundary triangle index out of range");
    RecoveryResult res;
    Recovery rec(d);
    rec.protect(tris);
    // A recovery can undo a face recovered (or present) before it; passes
    // repeat while they restore anything, and the counts are taken at the
    // end: recovered = restored by its own recovery and still there (one
    // that came with another's is counted in neither total).
    std::vector<char> own(tris.size(), 0);
    // One sweep over the missing faces with the given stage; returns how
    // many it restored.
    auto sweep = [&](auto&& stage) {
        std::size_t restored = 0;
        for (std::size_t i = 0; i < tris.size(); ++i)
            if (!rec.exists(tris[i]) && stage(tris[i])) own[i] = 1, ++restored;
        return restored;
    };
    auto passes = [&] {
        for (int pass = 0; pass < 4; ++pass)
            if (sweep([&](const Tri& t) { return rec.recover(t); }) == 0) break;
    };
    passes();
    // What flips and cavity fills leave missing gets interior points; each
    // success can unblock neighbours for the cheaper stages, which run again.
    for (int round = 0; round < 3; ++round) {
        if (sweep([&](const Tri& t) { return rec.recover_with_steiner(t); }) == 0) break;
        passes();
    }
    res.steiner_points = rec.steiner_points();
    for (std::size_t i = 0; i < tris.size(); ++i) {
        if (!rec.exists(tris[i])) {
            ++res.faces_failed;
            res.failed_triangles.push_back(tris[i]);
        } else if (own[i]) {
            ++res.faces_recovered;
        }
    }
    return res;
}

}  // namespace tessara::volume
