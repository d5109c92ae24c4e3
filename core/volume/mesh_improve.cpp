#include "core/volume/mesh_improve.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "core/predicates/predicates.hpp"
#include "core/volume/keys.hpp"
#include "core/volume/optimize.hpp"
#include "core/volume/predicates3d.hpp"

namespace tessara::volume {

using predicates3d::orient_3d;

namespace {

using Cell = std::array<std::uint32_t, 4>;
constexpr std::uint32_t NIL = 0xffffffffu;    // no vertex (dead cell), no face across (hull)
constexpr std::uint32_t MULTI = 0xfffffffeu;  // a face more than two cells share

bool dead(const Cell& t) { return t[0] == NIL; }
constexpr Cell DEAD_CELL{NIL, NIL, NIL, NIL};

// tet_quality of (a, b, c, d) given o = orient_3d(a, b, c, d): the same
// value, without evaluating the orientation twice.
double quality_from(double o, const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
    const double v = o / 6;
    auto d2 = [](const Vec3& p, const Vec3& q) {
        const double x = p.x - q.x, y = p.y - q.y, z = p.z - q.z;
        return x * x + y * y + z * z;
    };
    const double sum = d2(a, b) + d2(a, c) + d2(a, d) + d2(b, c) + d2(b, d) + d2(c, d);
    const double l = std::sqrt(sum / 6);
    const double D = l * l * l / 8.485281374238571;
    if (!(D > 0) || !std::isfinite(D)) return 0.0;
    return std::min(std::fabs(v) / D, 1.0);
}

// orient_3d(a, b, c, d) when the floating-point stage settles its sign;
// otherwise NaN, with `bound` >= |orient_3d(a, b, c, d)|. Lattice points
// make many exactly flat candidates, whose exact evaluation is costly and
// needless when even the bound's quality could not be accepted.
double orient_or_bound(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d, double& bound) {
    using namespace predicates::detail;
    const double pa[3] = {a.x, a.y, a.z}, pb[3] = {b.x, b.y, b.z};
    const double pc[3] = {c.x, c.y, c.z}, pd[3] = {d.x, d.y, d.z};
    double permanent;
    const double det = orient3d_first_stage<true>(pa, pb, pc, pd, &permanent);
    const double err = O3D_ERRBOUND_A * permanent;
    if (det > err || -det > err) return -det;
    bound = (std::fabs(det) + err) * (1 + 1e-12);
    return std::numeric_limits<double>::quiet_NaN();
}

// The working mesh. Adjacency as of the last rebuild: vertex v's cells are
// vlist[vstart[v] .. vstart[v + 1]), ascending; across[4 t + k] is the
// position (cell * 4 + slot) of the other cell with the face opposite slot
// k of cell t, NIL when none and MULTI when more than two cells have it.
// quality[t] is NaN until asked for.
struct Mesh {
    std::vector<Vec3> points;
    std::vector<Cell> cells;
    std::vector<double> quality;
    // Set when a cell is made or changed; cleared once 2-3 flips have
    // looked at it (a pair of cells they turned down stays turned down).
    std::vector<char> fresh;
    // Set when a cell is made or changed, or when an edge-removal sweep
    // passed over an edge of it; cleared by each such sweep. An edge none
    // of whose cells is set was turned down by the last sweep and would be
    // again (points never move).
    std::vector<char> ring_fresh;
    // Which of a cell's six edges are long (bit s for edge slot s);
    // UNKNOWN until a split pass looks.
    static constexpr unsigned char UNKNOWN = 0x80;
    std::vector<unsigned char> long_edges;
    std::vector<std::uint32_t> vstart, vlist, across;
    std::size_t n_boundary = 0;

    bool faces_current = false;

    // Vertex lists now; the face pairs (only 2-3 flips read them) when
    // next asked for.
    void rebuild();
    void pair_faces();
    void release_adjacency() {
        std::vector<std::uint32_t>().swap(vstart);
        std::vector<std::uint32_t>().swap(vlist);
        std::vector<std::uint32_t>().swap(across);
    }
    std::span<const std::uint32_t> vertex_cells(std::size_t v) const {
        if (v + 1 >= vstart.size()) return {};
        return {vlist.data() + vstart[v], vstart[v + 1] - vstart[v]};
    }
    double q(std::size_t t) {
        double& r = quality[t];
        if (std::isnan(r)) {
            const Cell& c = cells[t];
            r = tet_quality(points[c[0]], points[c[1]], points[c[2]], points[c[3]]);
        }
        return r;
    }
    void push(const Cell& c, double qc = std::numeric_limits<double>::quiet_NaN()) {
        cells.push_back(c);
        quality.push_back(qc);
        fresh.push_back(1);
        ring_fresh.push_back(1);
        long_edges.push_back(UNKNOWN);
    }
    // Drops dead cells, keeping the order of the others.
    void compact() {
        std::size_t w = 0;
        for (std::size_t r = 0; r < cells.size(); ++r) {
            if (dead(cells[r])) continue;
            cells[w] = cells[r];
            quality[w] = quality[r];
            fresh[w] = fresh[r];
            ring_fresh[w] = ring_fresh[r];
            long_edges[w] = long_edges[r];
            ++w;
        }
        cells.resize(w);
        quality.resize(w);
        fresh.resize(w);
        ring_fresh.resize(w);
        long_edges.resize(w);
    }
};

void Mesh::rebuild() {
    const std::size_t nv = points.size(), nt = cells.size();
    if (nv >= MULTI || nt >= (std::size_t{1} << 30)) throw std::length_error("mesh too large to improve");
    vstart.assign(nv + 1, 0);
    for (const Cell& t : cells)
        if (!dead(t))
            for (std::uint32_t v : t) ++vstart[v + 1];
    for (std::size_t v = 0; v < nv; ++v) vstart[v + 1] += vstart[v];
    vlist.resize(vstart[nv]);
    {
        std::vector<std::uint32_t> fill(vstart.begin(), vstart.end() - 1);
        for (std::size_t i = 0; i < nt; ++i)
            if (!dead(cells[i]))
                for (std::uint32_t v : cells[i]) vlist[fill[v]++] = static_cast<std::uint32_t>(i);
    }
    faces_current = false;
}

void Mesh::pair_faces() {
    if (faces_current) return;
    faces_current = true;
    const std::size_t nv = points.size(), nt = cells.size();
    // Faces bucketed by their smallest vertex (a counting sort, positions
    // ascending within a bucket), then each small bucket sorted by the other
    // two: a run of equal keys lists the face's positions ascending.
    struct Rec {
        std::uint32_t b, c, pos;
    };
    static constexpr int FACE[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
    auto key_of = [&](std::size_t pos, std::uint32_t k[3]) {
        const Cell& t = cells[pos / 4];
        const int* f = FACE[pos % 4];
        std::uint32_t a = t[f[0]], b = t[f[1]], c = t[f[2]];
        if (a > b) std::swap(a, b);
        if (b > c) std::swap(b, c);
        if (a > b) std::swap(a, b);
        k[0] = a, k[1] = b, k[2] = c;
    };
    std::vector<std::uint32_t> start(nv + 2, 0);
    std::size_t live = 0;
    for (std::size_t pos = 0; pos < 4 * nt; ++pos) {
        if (dead(cells[pos / 4])) continue;
        std::uint32_t k[3];
        key_of(pos, k);
        ++start[k[0] + 2];
        ++live;
    }
    for (std::size_t v = 2; v < start.size(); ++v) start[v] += start[v - 1];
    std::vector<Rec> recs(live);
    for (std::size_t pos = 0; pos < 4 * nt; ++pos) {
        if (dead(cells[pos / 4])) continue;
        std::uint32_t k[3];
        key_of(pos, k);
        recs[start[k[0] + 1]++] = {k[1], k[2], static_cast<std::uint32_t>(pos)};
    }
    across.assign(4 * nt, NIL);
    for (std::size_t v = 0; v < nv; ++v) {
        const auto b = recs.begin() + start[v], e = recs.begin() + start[v + 1];
        if (e - b > 1)
            std::sort(b, e, [](const Rec& x, const Rec& y) {
                return x.b != y.b ? x.b < y.b : x.c != y.c ? x.c < y.c : x.pos < y.pos;
            });
        for (auto r = b; r != e;) {
            auto s = r + 1;
            while (s != e && s->b == r->b && s->c == r->c) ++s;
            if (s - r == 2) {
                across[r->pos] = (r + 1)->pos;
                across[(r + 1)->pos] = r->pos;
            } else if (s - r > 2) {
                for (auto x = r; x != s; ++x) across[x->pos] = MULTI;
            }
            r = s;
        }
    }
}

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
    Improver(Mesh& m, const std::vector<Vec3>& bv, const std::vector<Tri>& bt, double h)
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

    Mesh& m_;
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

// A face on edge (u, v) that only one tetrahedron of the edge's ring has is
// a face of the mesh's boundary (a boundary triangle or a piece of one).
// Splitting the edge at w cuts it in two; when a piece would have an angle
// under 7 degrees (or over 173) every tetrahedron on it would be a sliver
// for good, as the boundary is never changed again, so the edge stays whole.
bool thin_hull_pieces(const std::vector<Vec3>& P, const std::vector<std::uint32_t>& ring_cells,
                      const std::vector<Cell>& cells, std::size_t u, std::size_t v, const Vec3& w) {
    constexpr double LIM = 0.992546151641322;  // cos 7 degrees
    auto bad_angle = [](const Vec3& o, const Vec3& a, const Vec3& b) {
        const Vec3 x{a.x - o.x, a.y - o.y, a.z - o.z}, y{b.x - o.x, b.y - o.y, b.z - o.z};
        const double d = x.x * y.x + x.y * y.y + x.z * y.z;
        const double den = std::sqrt((x.x * x.x + x.y * x.y + x.z * x.z) * (y.x * y.x + y.y * y.y + y.z * y.z));
        return !(den > 0) || d > LIM * den || d < -LIM * den;
    };
    for (std::uint32_t ti : ring_cells)
        for (std::uint32_t c : cells[ti]) {
            if (c == u || c == v) continue;
            int seen = 0;
            for (std::uint32_t tj : ring_cells)
                seen += std::find(cells[tj].begin(), cells[tj].end(), c) != cells[tj].end();
            if (seen != 1) continue;
            const Vec3& o = P[c];
            if (bad_angle(o, P[u], w) || bad_angle(o, w, P[v]) || bad_angle(w, o, P[u])) return true;
        }
    return false;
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
    for (std::size_t i = 0; i < m_.cells.size(); ++i) {
        const Cell& t = m_.cells[i];
        if (dead(t)) continue;
        unsigned char& mask = m_.long_edges[i];
        if (mask & Mesh::UNKNOWN) {
            mask = 0;
            for (int s = 0; s < 6; ++s)
                if (dist2(P[t[E[s][0]]], P[t[E[s][1]]]) > long2_) mask |= static_cast<unsigned char>(1 << s);
        }
        if (mask == 0) continue;
        for (int s = 0; s < 6; ++s) {
            if (!(mask & (1 << s))) continue;
            const Edge k = edge_of(t[E[s][0]], t[E[s][1]]);
            found.push_back({dist2(P[k.first], P[k.second]), 0.0, k, 6 * i + s});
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

    // A vertex whose ring changed since the rebuild has stale lists.
    std::vector<char> dirty(P.size(), 0);
    auto is_dirty = [&](std::size_t x) { return x >= dirty.size() || dirty[x]; };
    std::size_t splits = 0;
    std::vector<std::uint32_t> ring;
    std::vector<Cell> children;
    for (const Found& f : found) {
        const auto [u, v] = f.e;
        std::size_t clean = NONE, other = NONE;
        if (!is_dirty(u)) clean = u, other = v;
        else if (!is_dirty(v)) clean = v, other = u;
        if (clean == NONE) continue;  // until the next rebuild
        ring.clear();
        for (std::uint32_t ti : m_.vertex_cells(clean)) {
            const Cell& t = m_.cells[ti];
            if (std::find(t.begin(), t.end(), other) != t.end() &&
                std::find(ring.begin(), ring.end(), ti) == ring.end())
                ring.push_back(ti);
        }
        if (ring.empty()) continue;
        const Vec3 wp = split_point(u, v);
        const std::size_t w = P.size();
        if (w >= MULTI) throw std::length_error("mesh too large to improve");
        P.push_back(wp);
        children.clear();
        bool ok = !thin_hull_pieces(P, ring, m_.cells, u, v, wp);
        for (std::uint32_t ti : ring) {
            const Cell& t = m_.cells[ti];
            const double parent = orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]);
            for (std::size_t replaced : {v, u}) {
                Cell c = t;
                for (std::uint32_t& x : c)
                    if (x == replaced) x = static_cast<std::uint32_t>(w);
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
        for (std::uint32_t ti : ring) {
            for (std::uint32_t x : m_.cells[ti]) dirty[x] = 1;
            m_.cells[ti] = DEAD_CELL;
        }
        for (const Cell& c : children) m_.push(c);
        dirty.push_back(1);  // w
        this->splits.push_back({u, v, w});
        ++splits;
    }
    if (splits > 0) {
        m_.compact();
        m_.rebuild();
    }
    return splits;
}

// The faces two cells share, one of them fresh, as (lower, upper position)
// in ascending order: from the vertex lists when few cells are fresh (a
// sort of every face would cost more), else from the full face pairing.
constexpr double POOR_23 = 0.3;

void fresh_face_pairs(Mesh& m, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
    out.clear();
    const std::size_t nt = m.cells.size();
    // Only a pair with a poor cell can gain enough from a 2-3 flip to be
    // worth looking for: fresh cells that are not poor are set aside.
    std::size_t n_fresh = 0;
    for (std::size_t t = 0; t < nt; ++t) {
        if (m.fresh[t] && !dead(m.cells[t]) && !(m.q(t) < POOR_23)) m.fresh[t] = 0;
        n_fresh += m.fresh[t] && !dead(m.cells[t]);
    }
    if (8 * n_fresh > nt) {
        m.pair_faces();
        for (std::size_t pos = 0; pos < 4 * nt; ++pos) {
            const std::uint32_t far = m.across[pos];
            if (far >= MULTI || far < pos) continue;
            if (!m.fresh[pos / 4] && !m.fresh[far / 4]) continue;
            out.push_back({static_cast<std::uint32_t>(pos), far});
        }
        return;
    }
    for (std::size_t t = 0; t < nt; ++t) {
        const Cell& c = m.cells[t];
        if (!m.fresh[t] || dead(c)) continue;
        for (int k = 0; k < 4; ++k) {
            std::uint32_t f[3], n = 0;
            for (int i = 0; i < 4; ++i)
                if (i != k) f[n++] = c[i];
            // The cells at the face's vertex with the shortest list.
            std::uint32_t v = f[0];
            for (std::uint32_t x : {f[1], f[2]})
                if (m.vertex_cells(x).size() < m.vertex_cells(v).size()) v = x;
            std::uint32_t far = NIL;
            int count = 0;
            for (std::uint32_t u : m.vertex_cells(v)) {
                if (u == t) continue;
                const Cell& o = m.cells[u];
                int hit = 0, slot = -1;
                for (int j = 0; j < 4; ++j) {
                    if (o[j] == f[0] || o[j] == f[1] || o[j] == f[2]) ++hit;
                    else slot = j;
                }
                if (hit == 3) {
                    ++count;
                    far = static_cast<std::uint32_t>(4 * u + static_cast<std::size_t>(slot));
                }
            }
            if (count != 1) continue;  // on the hull, or more than two cells
            const auto pos = static_cast<std::uint32_t>(4 * t + static_cast<std::size_t>(k));
            // A pair of fresh cells is met from both sides: kept at the lower.
            if (far < pos && m.fresh[far / 4]) continue;
            out.push_back(far < pos ? std::pair{far, pos} : std::pair{pos, far});
        }
    }
    std::sort(out.begin(), out.end());
}

std::size_t Improver::phase_b() {
    const auto& P = m_.points;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> faces;
    fresh_face_pairs(m_, faces);
    const std::size_t n0 = m_.cells.size();
    std::vector<char> touched(n0, 0);
    std::size_t flips = 0;
    // Faces in first-seen order: at the lower of their two positions.
    for (const auto& [pos, far] : faces) {
        const std::size_t t1 = pos / 4, t2 = far / 4;
        // Entries are from the last rebuild: act only on unchanged tetrahedra.
        if (touched[t1] || touched[t2]) continue;
        if (!m_.fresh[t1] && !m_.fresh[t2]) continue;
        const Cell A = m_.cells[t1], B = m_.cells[t2];
        if (dead(A) || dead(B)) continue;
        std::uint32_t f[3], n = 0;
        for (int k = 0; k < 4; ++k)
            if (k != static_cast<int>(pos % 4)) f[n++] = A[k];
        const FaceKey key = face_key(f[0], f[1], f[2]);
        const auto [a, b, c] = key;
        if (a < m_.n_boundary && b < m_.n_boundary && c < m_.n_boundary) continue;
        auto opposite = [&](const Cell& t) {
            for (std::size_t x : t)
                if (x != a && x != b && x != c) return x;
            return NONE;
        };
        const std::size_t d = opposite(A), e = opposite(B);
        if (d == NONE || e == NONE || d == e) continue;
        const double q_old = std::min(m_.q(t1), m_.q(t2));
        const Cell n1{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(d),
                      static_cast<std::uint32_t>(e)};
        const Cell n2{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(d),
                      static_cast<std::uint32_t>(e)};
        const Cell n3{static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(d),
                      static_cast<std::uint32_t>(e)};
        // One orientation per new tetrahedron gives both its validity and
        // its quality.
        double q_new[3];
        bool valid = true;
        int i = 0;
        for (const Cell* nc : {&n1, &n2, &n3}) {
            const Vec3 &p0 = P[(*nc)[0]], &p1 = P[(*nc)[1]], &p2 = P[(*nc)[2]], &p3 = P[(*nc)[3]];
            double bound = 0;
            double o = orient_or_bound(p0, p1, p2, p3, bound);
            if (std::isnan(o)) {
                // A sign in doubt means a nearly flat tetrahedron: the flip
                // fails on quality alone unless even its bound could pass.
                if (!(quality_from(bound, p0, p1, p2, p3) > 1.05 * q_old)) {
                    valid = false;
                    break;
                }
                o = orient_3d(p0, p1, p2, p3);
            }
            if (!(o > 0)) {
                valid = false;
                break;
            }
            q_new[i++] = quality_from(o, p0, p1, p2, p3);
        }
        if (!valid) continue;
        const double q_min = std::min({1.0, q_new[0], q_new[1], q_new[2]});
        if (!(q_min > 1.05 * q_old)) continue;
        m_.cells[t1] = n1;
        m_.quality[t1] = q_new[0];
        m_.long_edges[t1] = Mesh::UNKNOWN;
        m_.cells[t2] = n2;
        m_.quality[t2] = q_new[1];
        m_.long_edges[t2] = Mesh::UNKNOWN;
        m_.ring_fresh[t1] = m_.ring_fresh[t2] = 1;
        m_.push(n3, q_new[2]);
        touched[t1] = touched[t2] = 1;
        touched.push_back(1);
        ++flips;
    }
    for (std::size_t t = 0; t < m_.cells.size(); ++t) m_.fresh[t] = touched[t];
    if (flips > 0) m_.rebuild();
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
    const std::size_t n0 = m_.cells.size();
    std::vector<Edge> cand;
    static constexpr int E[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    // An edge whose ring holds a changed cell has both ends on that cell:
    // edges with an end on no changed cell were turned down before and are
    // not even collected (later sweeps change a few rings only).
    std::vector<char> hot(P.size(), 0);
    for (std::size_t i = 0; i < n0; ++i)
        if (m_.ring_fresh[i] && !dead(m_.cells[i]))
            for (std::uint32_t x : m_.cells[i]) hot[x] = 1;
    for (std::size_t i = 0; i < n0; ++i) {
        const Cell& t = m_.cells[i];
        if (dead(t) || !(hot[t[0]] + hot[t[1]] + hot[t[2]] + hot[t[3]] >= 2) || !(m_.q(i) < 0.2)) continue;
        for (const auto& e : E)
            if (hot[t[e[0]]] && hot[t[e[1]]]) cand.push_back(edge_of(t[e[0]], t[e[1]]));
    }
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    std::vector<char> touched(n0, 0), again(n0, 0);
    std::size_t flips = 0;
    std::vector<std::uint32_t> ring;
    std::vector<Edge> link;
    std::vector<std::size_t> poly, sorted;
    std::vector<char> used;
    std::vector<Cell> best, fan;
    for (const auto& [u, v] : cand) {
        ring.clear();
        // Either end's list gives the ring in the same (ascending) order.
        const bool by_u = m_.vertex_cells(u).size() <= m_.vertex_cells(v).size();
        const std::size_t other = by_u ? v : u;
        for (std::uint32_t ti : m_.vertex_cells(by_u ? u : v)) {
            const Cell& t = m_.cells[ti];
            if (t[0] == other || t[1] == other || t[2] == other || t[3] == other) ring.push_back(ti);
        }
        if (ring.size() < 3 || ring.size() > 7) continue;
        bool stale = false, changed = false;
        for (std::uint32_t ti : ring) {
            stale = stale || touched[ti] || dead(m_.cells[ti]);
            changed = changed || m_.ring_fresh[ti];
        }
        if (stale) {
            // Passed over (its list is out of date): the next sweep looks.
            for (std::uint32_t ti : ring) again[ti] = 1;
            continue;
        }
        if (!changed) continue;
        // The link of the edge: each ring tetrahedron contributes the edge of
        // its two other vertices; a closed ring chains them into one cycle.
        link.clear();
        for (std::uint32_t ti : ring) {
            std::size_t o[2];
            int n = 0;
            for (std::size_t x : m_.cells[ti])
                if (x != u && x != v && n < 2) o[n++] = x;
            if (n != 2) break;
            link.push_back({o[0], o[1]});
        }
        if (link.size() != ring.size()) continue;
        poly.assign({link[0].first, link[0].second});
        used.assign(link.size(), 0);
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
            sorted = poly;
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) continue;
        }
        double q_old = 1.0;
        for (std::uint32_t ti : ring) q_old = std::min(q_old, m_.q(ti));
        // Replace the ring by the fan of its link polygon from one apex,
        // joined to u and to v: 2 (k - 2) tetrahedra for k around the edge.
        const std::size_t k = poly.size();
        best.clear();
        double best_q = 1.05 * q_old;
        // Fans from different apexes differ, except that a triangle has one
        // (any apex) and a quadrilateral two (opposite apexes share a
        // diagonal): a repeat could not score strictly better.
        const std::size_t apexes = k == 3 ? 1 : k == 4 ? 2 : k;
        for (std::size_t apex = 0; apex < apexes; ++apex) {
            fan.clear();
            double q = 1.0;
            bool ok = true;
            for (std::size_t i = 1; i + 1 < k && ok; ++i) {
                const std::size_t a = poly[apex], b = poly[(apex + i) % k], c = poly[(apex + i + 1) % k];
                double o_tip[2] = {0, 0};
                for (int side = 0; side < 2 && ok; ++side) {
                    Cell t{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c),
                           static_cast<std::uint32_t>(side == 0 ? u : v)};
                    // The fan's quality only falls as it grows, so one
                    // tetrahedron not above the best so far rules the apex
                    // out; a sign in doubt (a nearly flat tetrahedron) needs
                    // the exact test only when even its bound could win.
                    const Vec3 &p0 = P[t[0]], &p1 = P[t[1]], &p2 = P[t[2]], &p3 = P[t[3]];
                    double bound = 0;
                    double o = orient_or_bound(p0, p1, p2, p3, bound);
                    if (std::isnan(o)) {
                        if (!(quality_from(bound, p0, p1, p2, p3) > best_q)) {
                            ok = false;
                            break;
                        }
                        o = orient_3d(p0, p1, p2, p3);
                    }
                    if (o == 0) {
                        ok = false;
                        break;
                    }
                    o_tip[side] = o;
                    q = std::min(q, quality_from(o, p0, p1, p2, p3));
                    if (o < 0) std::swap(t[0], t[1]);
                    if (!(q > best_q)) ok = false;
                    fan.push_back(t);
                }
                // u and v strictly on opposite sides of every fan triangle.
                if (ok) ok = (o_tip[0] > 0 && o_tip[1] < 0) || (o_tip[0] < 0 && o_tip[1] > 0);
            }
            if (ok && q > best_q) {
                best_q = q;
                best = fan;
            }
        }
        if (best.empty()) continue;
        // The fan fills the ring exactly only when its volume matches.
        double v_old = 0, v_new = 0;
        for (std::uint32_t ti : ring) {
            const Cell& t = m_.cells[ti];
            v_old += std::fabs(orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]));
        }
        for (const Cell& t : best) v_new += orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]);
        if (!(std::fabs(v_new - v_old) <= 1e-9 * v_old)) continue;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t i = 0; i < ring.size(); ++i) {
            touched[ring[i]] = 1;
            m_.cells[ring[i]] = i < best.size() ? best[i] : DEAD_CELL;
            m_.quality[ring[i]] = nan;
            m_.fresh[ring[i]] = 1;
            m_.long_edges[ring[i]] = Mesh::UNKNOWN;
        }
        for (std::size_t i = ring.size(); i < best.size(); ++i) {
            m_.push(best[i]);
            touched.push_back(1);
        }
        ++flips;
    }
    for (std::size_t t = 0; t < m_.cells.size(); ++t) m_.ring_fresh[t] = touched[t] || (t < n0 && again[t]);
    if (flips > 0) {
        m_.compact();
        m_.rebuild();
    }
    return flips;
}

}  // namespace

void improve_mesh(std::vector<Vec3>& points, std::vector<Tet>& tets, std::size_t n_boundary,
                  const std::vector<Vec3>& boundary_vertices, const std::vector<Tri>& boundary_triangles,
                  std::size_t max_passes, double h, std::vector<EdgeSplit>* boundary_splits) {
    for (const Tet& t : tets)
        for (std::size_t v : t)
            if (v >= points.size()) throw std::out_of_range("tetrahedron vertex index out of range");
    for (const Tri& t : boundary_triangles)
        for (std::size_t v : t)
            if (v >= boundary_vertices.size()) throw std::out_of_range("boundary triangle index out of range");
    if (points.size() >= MULTI || tets.size() >= (std::size_t{1} << 30))
        throw std::length_error("mesh too large to improve");
    Mesh m;
    m.cells.reserve(tets.size() + tets.size() / 4);
    for (const Tet& t : tets)
        m.cells.push_back({static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                           static_cast<std::uint32_t>(t[2]), static_cast<std::uint32_t>(t[3])});
    // The caller's records are rewritten at the end: not kept meanwhile.
    std::vector<Tet>().swap(tets);
    m.quality.assign(m.cells.size(), std::numeric_limits<double>::quiet_NaN());
    m.fresh.assign(m.cells.size(), 1);
    m.ring_fresh.assign(m.cells.size(), 1);
    m.long_edges.assign(m.cells.size(), Mesh::UNKNOWN);
    m.points = std::move(points);
    m.n_boundary = n_boundary;
    m.rebuild();
    Improver imp(m, boundary_vertices, boundary_triangles, h);
    for (std::size_t pass = 0; pass < max_passes; ++pass) {
        const std::size_t splits = imp.phase_a();
        const std::size_t flips = imp.phase_b() + imp.phase_c();
        if (splits == 0 && flips == 0) break;
    }
    m.release_adjacency();
    std::vector<double>().swap(m.quality);
    std::vector<char>().swap(m.fresh);
    std::vector<char>().swap(m.ring_fresh);
    std::vector<unsigned char>().swap(m.long_edges);
    const auto& P = m.points;
    tets.reserve(m.cells.size());
    for (const Cell& c : m.cells) {
        Tet t{c[0], c[1], c[2], c[3]};
        // Exact signs: a tetrahedron of either orientation is kept positive,
        // a flat one dropped.
        const double o = orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]);
        if (o == 0 || std::isnan(o)) continue;
        if (o < 0) std::swap(t[0], t[1]);
        tets.push_back(t);
    }
    points = std::move(m.points);
    if (boundary_splits) *boundary_splits = std::move(imp.splits);
}

}  // namespace tessara::volume
