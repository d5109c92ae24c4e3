#include "core/volume/delaunay3d.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

#include "core/volume/keys.hpp"
#include "core/volume/predicates3d.hpp"

namespace tessara::volume {

using predicates3d::in_sphere;
using predicates3d::orient_3d;

namespace {

// Below this many points the given insertion order is used directly.
constexpr std::size_t SPATIAL_ORDER_MIN_POINTS = 512;

// The cavity must be strictly star-shaped from the new point. The test is the
// exact sign: an absolute threshold on the raw determinant would depend on
// the model's units, trim cavities of valid slivers (leaving non-Delaunay
// tetrahedra) and, at small scales, drop points altogether.

bool finite_point(const Vec3& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

double dist2(const Vec3& a, const Vec3& b) {
    const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    return dx * dx + dy * dy + dz * dz;
}

// ---------------------------------------------------------------------------
// Farthest pair by branch and bound over a k-d tree of boxes. Equivalent to
// the all-pairs scan "first pair (i < j, lexicographic) with the strictly
// largest squared distance, (0, 1) when every distance is 0": box bounds are
// computed with the same rounded operations as the distances, so they never
// fall below a distance they cover, and ties are resolved explicitly.

struct KdNode {
    Vec3 lo, hi;
    std::size_t first = 0, count = 0;   // leaf range in `order`
    std::size_t left = NONE, right = NONE;
};

struct FarthestPair {
    const std::vector<Vec3>& pts;
    std::vector<std::size_t> order;
    std::vector<KdNode> nodes;
    double best = 0.0;
    std::size_t ba = 0, bb = 1;

    explicit FarthestPair(const std::vector<Vec3>& p) : pts(p) {}

    std::size_t build(std::size_t first, std::size_t count) {
        KdNode n;
        n.lo = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::infinity()};
        n.hi = {-n.lo.x, -n.lo.y, -n.lo.z};
        for (std::size_t i = first; i < first + count; ++i) {
            const Vec3& q = pts[order[i]];
            n.lo = {std::min(n.lo.x, q.x), std::min(n.lo.y, q.y), std::min(n.lo.z, q.z)};
            n.hi = {std::max(n.hi.x, q.x), std::max(n.hi.y, q.y), std::max(n.hi.z, q.z)};
        }
        n.first = first;
        n.count = count;
        const std::size_t id = nodes.size();
        nodes.push_back(n);
        if (count <= 16) return id;
        const double ex = n.hi.x - n.lo.x, ey = n.hi.y - n.lo.y, ez = n.hi.z - n.lo.z;
        const int axis = (ex >= ey && ex >= ez) ? 0 : (ey >= ez ? 1 : 2);
        const std::size_t half = count / 2;
        auto coord = [&](std::size_t i) {
            const Vec3& q = pts[i];
            return axis == 0 ? q.x : axis == 1 ? q.y : q.z;
        };
        std::nth_element(order.begin() + first, order.begin() + first + half,
                         order.begin() + first + count,
                         [&](std::size_t a, std::size_t b) { return coord(a) < coord(b); });
        const std::size_t l = build(first, half);
        const std::size_t r = build(first + half, count - half);
        nodes[id].left = l;
        nodes[id].right = r;
        return id;
    }

    static double axis_bound(double lo, double hi, double x) {
        return std::max(std::fabs(lo - x), std::fabs(hi - x));
    }
    double upper(const KdNode& n, const Vec3& q) const {
        const double bx = axis_bound(n.lo.x, n.hi.x, q.x);
        const double by = axis_bound(n.lo.y, n.hi.y, q.y);
        const double bz = axis_bound(n.lo.z, n.hi.z, q.z);
        return bx * bx + by * by + bz * bz;
    }

    void offer(std::size_t i, std::size_t j, double d) {
        const std::size_t a = std::min(i, j), b = std::max(i, j);
        if (d > best || (d == best && d > 0.0 && (a < ba || (a == ba && b < bb)))) {
            best = d;
            ba = a;
            bb = b;
        }
    }

    void query(std::size_t i) {
        const Vec3& q = pts[i];
        std::vector<std::size_t> stack{0};
        while (!stack.empty()) {
            const KdNode& n = nodes[stack.back()];
            stack.pop_back();
            if (upper(n, q) < best) continue;
            if (n.left == NONE) {
                for (std::size_t s = n.first; s < n.first + n.count; ++s) {
                    const std::size_t j = order[s];
                    if (j != i) offer(i, j, dist2(q, pts[j]));
                }
            } else {
                // Farther child first tightens the bound sooner.
                const double ul = upper(nodes[n.left], q), ur = upper(nodes[n.right], q);
                if (ul > ur) {
                    stack.push_back(n.right);
                    stack.push_back(n.left);
                } else {
                    stack.push_back(n.left);
                    stack.push_back(n.right);
                }
            }
        }
    }

    // `ids`: the candidate points (finite ones), ascending.
    void run(const std::vector<std::size_t>& ids) {
        order = ids;
        if (order.size() < 2) return;
        ba = ids[0];
        bb = ids[1];
        build(0, order.size());
        std::vector<std::pair<double, std::size_t>> by_bound;
        by_bound.reserve(ids.size());
        for (std::size_t i : ids) by_bound.push_back({upper(nodes[0], pts[i]), i});
        std::sort(by_bound.begin(), by_bound.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [ub, i] : by_bound) {
            if (ub < best) break;
            query(i);
        }
    }
};

// Exact collinearity of three 3-D points: all three axis projections collinear.
bool collinear3(const Vec3& a, const Vec3& b, const Vec3& c) {
    const double axy[2] = {a.x, a.y}, bxy[2] = {b.x, b.y}, cxy[2] = {c.x, c.y};
    const double ayz[2] = {a.y, a.z}, byz[2] = {b.y, b.z}, cyz[2] = {c.y, c.z};
    const double azx[2] = {a.z, a.x}, bzx[2] = {b.z, b.x}, czx[2] = {c.z, c.x};
    return predicates::orient2d(axy, bxy, cxy) == 0.0 && predicates::orient2d(ayz, byz, cyz) == 0.0 &&
           predicates::orient2d(azx, bzx, czx) == 0.0;
}

}  // namespace

std::array<std::size_t, 3> tet_face(const DelaunayTet& t, int k) {
    const auto& v = t.vertices;
    switch (k) {
        case 0: return {v[1], v[2], v[3]};
        case 1: return {v[0], v[3], v[2]};
        case 2: return {v[0], v[1], v[3]};
        default: return {v[0], v[2], v[1]};
    }
}

std::optional<std::pair<int, int>> shared_face_indices(const DelaunayTet& t1,
                                                       const DelaunayTet& t2) {
    std::array<FaceKey, 4> k2;
    for (int j = 0; j < 4; ++j) {
        const auto f = tet_face(t2, j);
        k2[j] = face_key(f[0], f[1], f[2]);
    }
    for (int i = 0; i < 4; ++i) {
        const auto f = tet_face(t1, i);
        const FaceKey k1 = face_key(f[0], f[1], f[2]);
        for (int j = 0; j < 4; ++j) {
            if (k1 == k2[j]) return std::make_pair(i, j);
        }
    }
    return std::nullopt;
}

void Delaunay3D::release_tet(std::size_t t) {
    if (t >= tets.size() || dead_[t]) return;
    dead_[t] = 1;
    free_tets.push_back(t);
}

std::size_t Delaunay3D::alloc_tet(const DelaunayTet& record) {
    while (!free_tets.empty()) {
        const std::size_t t = free_tets.back();
        free_tets.pop_back();
        if (t < tets.size() && dead_[t]) {
            tets[t] = record;
            dead_[t] = 0;
            return t;
        }
    }
    tets.push_back(record);
    dead_.push_back(0);
    return tets.size() - 1;
}

bool Delaunay3D::tet_conflicts(std::size_t t, const Vec3& p) const {
    if (t >= tets.size()) return false;
    const DelaunayTet& r = tets[t];
    const auto& v = r.vertices;
    for (int k = 0; k < 3; ++k) {
        if (v[k] >= points.size()) return false;
    }
    if (r.is_ghost()) {
        const double o = orient_3d(points[v[0]], points[v[1]], points[v[2]], p);
        if (o > 0) return true;
        if (o < 0) return false;
        // p in the hull face's plane: it conflicts exactly when it lies
        // strictly inside the face's circumcircle, which is where the plane
        // cuts the circumsphere of the finite tetrahedron under the face.
        const std::size_t under = r.neighbors[3];
        if (under >= tets.size() || tets[under].is_ghost()) return false;
        return tet_conflicts(under, p);
    }
    if (v[3] >= points.size()) return false;
    const Vec3 &a = points[v[0]], &b = points[v[1]], &c = points[v[2]], &d = points[v[3]];
    const double o = orient_3d(a, b, c, d);
    if (o > 0) return in_sphere(a, b, c, d, p) > 0;
    if (o < 0) return in_sphere(a, c, b, d, p) > 0;
    return true;  // flat: always replaced
}

std::vector<Tet> Delaunay3D::extract_tets() const {
    std::vector<Tet> out;
    std::size_t live = 0;
    for (std::size_t t = 0; t < tets.size(); ++t) {
        if (!dead_[t] && !tets[t].is_ghost()) ++live;
    }
    out.reserve(live);
    // Open-addressing set of sorted keys: the first occurrence wins.
    std::size_t cap = 16;
    while (cap < live * 2 + 2) cap <<= 1;
    const TetKey empty{NONE, NONE, NONE, NONE};
    std::vector<TetKey> table(cap, empty);
    KeyHash hash;
    for (std::size_t t = 0; t < tets.size(); ++t) {
        if (dead_[t] || tets[t].is_ghost()) continue;
        const TetKey key = tet_key(tets[t].vertices);
        std::size_t s = hash(key) & (cap - 1);
        bool seen = false;
        while (table[s][0] != NONE) {
            if (table[s][0] == key[0] && table[s][1] == key[1] && table[s][2] == key[2] &&
                table[s][3] == key[3]) {
                seen = true;
                break;
            }
            s = (s + 1) & (cap - 1);
        }
        if (seen) continue;
        table[s] = key;
        out.push_back(tets[t].vertices);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Insertion.

namespace {

struct FaceRecord {
    std::size_t outside;  // tetrahedron across the face, NONE if none
    std::size_t owner;    // cavity tetrahedron
    std::array<std::size_t, 3> face;  // face of owner, slot order
    int outside_slot;     // slot of `outside` that points back at owner
};

// One Bowyer-Watson insertion at a time. In `strict` mode (used for the
// spatially sorted attempt) the builder stops at the first exact tie that
// could make the triangulation depend on the insertion order: a cospherical
// in-sphere test or a point in a hull face's plane.
class Builder {
public:
    // `pts` is the point array the store's vertex indices refer to while
    // building (the store's own, or a spatially sorted copy).
    Builder(Delaunay3D& d, const std::vector<Vec3>& pts, bool strict) : d_(d), pts_(pts), strict_(strict) {}

    void setup_grid(const std::vector<std::size_t>& ids) {
        if (ids.empty()) return;
        lo_ = hi_ = pts_[ids[0]];
        for (std::size_t i : ids) {
            const Vec3& q = pts_[i];
            lo_ = {std::min(lo_.x, q.x), std::min(lo_.y, q.y), std::min(lo_.z, q.z)};
            hi_ = {std::max(hi_.x, q.x), std::max(hi_.y, q.y), std::max(hi_.z, q.z)};
        }
        // About four points per cell: walks from a cell's hint stay short.
        const double cells = std::max(1.0, static_cast<double>(ids.size()) / 4.0);
        dim_ = static_cast<std::size_t>(std::clamp(std::cbrt(cells), 1.0, 256.0));
        for (int a = 0; a < 3; ++a) {
            const double ext = a == 0 ? hi_.x - lo_.x : a == 1 ? hi_.y - lo_.y : hi_.z - lo_.z;
            inv_[a] = (ext > 0 && std::isfinite(ext)) ? static_cast<double>(dim_) / ext : 0.0;
        }
        hints_.assign(dim_ * dim_ * dim_, NONE);
    }

    // True when p was inserted.
    bool insert(std::size_t pi);

    std::size_t last = NONE;
    bool degenerate = false;  // strict mode met an exact tie

private:
    std::size_t cell_of(const Vec3& p) const {
        auto idx = [&](double x, double lo, double inv) {
            const double f = (x - lo) * inv;
            if (!(f > 0)) return std::size_t{0};
            return std::min(dim_ - 1, static_cast<std::size_t>(f));
        };
        return (idx(p.x, lo_.x, inv_[0]) * dim_ + idx(p.y, lo_.y, inv_[1])) * dim_ +
               idx(p.z, lo_.z, inv_[2]);
    }

    std::uint32_t next_random() {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 17;
        rng_ ^= rng_ << 5;
        return rng_;
    }

    // Same answer as Delaunay3D::tet_conflicts for a live slot during
    // construction, where every finite tetrahedron is strictly positive (the
    // initial one by choice, later ones by the strict star check), so the
    // orientation test in front of the in-sphere test is skipped.
    bool finite_conflict(const DelaunayTet& r, const Vec3& p) {
        const auto& v = r.vertices;
        const Vec3* P = pts_.data();
        const double s = in_sphere(P[v[0]], P[v[1]], P[v[2]], P[v[3]], p);
        if (s == 0 && strict_) degenerate = true;
        return s > 0;
    }
    bool conflicts(std::size_t t, const Vec3& p) {
        const DelaunayTet& r = d_.tets[t];
        if (!r.is_ghost()) return finite_conflict(r, p);
        const Vec3* P = pts_.data();
        const double o = orient_3d(P[r.vertices[0]], P[r.vertices[1]], P[r.vertices[2]], p);
        if (o > 0) return true;
        if (o < 0) return false;
        if (strict_) degenerate = true;
        const std::size_t under = r.neighbors[3];
        if (!d_.is_live(under) || d_.tets[under].is_ghost()) return false;
        return finite_conflict(d_.tets[under], p);
    }

    std::size_t locate(const Vec3& p, std::size_t cell);
    std::size_t locate_by_scan(const Vec3& p);
    void ensure_stamps() {
        if (visited_.size() < d_.tets.size()) {
            visited_.resize(d_.tets.size() * 2, 0);
            in_cavity_.resize(d_.tets.size() * 2, 0);
        }
    }
    bool collect_boundary(const Vec3& p);
    void link_new_tets();

    Delaunay3D& d_;
    const std::vector<Vec3>& pts_;
    bool strict_;
    Vec3 lo_, hi_;
    double inv_[3] = {0, 0, 0};
    std::size_t dim_ = 1;
    std::vector<std::size_t> hints_;
    std::uint32_t rng_ = 2463534242u;

    std::vector<std::uint32_t> visited_, in_cavity_;
    std::uint32_t stamp_ = 0;
    std::vector<std::size_t> stack_, cavity_, new_tets_;
    std::vector<FaceRecord> faces_;

    // The faces through p of the new tetrahedra, keyed by their edge on the
    // cavity boundary; two new tetrahedra sharing that edge are neighbours.
    // Open addressing, cleared through the list of used cells.
    struct EdgeSlot {
        std::size_t a = NONE, b = NONE;
        std::size_t tet[2];
        int slot[2];
        int count = 0;
    };
    std::vector<EdgeSlot> edge_table_;
    std::vector<std::size_t> edge_used_;
    void add_edge(std::size_t a, std::size_t b, std::size_t tet, int slot);
};

std::size_t Builder::locate_by_scan(const Vec3& p) {
    for (std::size_t t = 0; t < d_.tets.size(); ++t) {
        if (!d_.is_live(t) || d_.tets[t].is_ghost()) continue;
        const auto& v = d_.tets[t].vertices;
        const Vec3 &a = pts_[v[0]], &b = pts_[v[1]], &c = pts_[v[2]],
                   &e = pts_[v[3]];
        if (orient_3d(p, b, c, e) >= 0 && orient_3d(a, p, c, e) >= 0 && orient_3d(a, b, p, e) >= 0 &&
            orient_3d(a, b, c, p) >= 0)
            return t;
    }
    for (std::size_t t = 0; t < d_.tets.size(); ++t) {
        if (d_.is_live(t) && d_.tets[t].is_ghost() && conflicts(t, p)) return t;
    }
    return NONE;
}

// Visibility walk (remembering, with a randomised face order so it cannot
// cycle); falls back to a scan when it exceeds its step budget.
std::size_t Builder::locate(const Vec3& p, std::size_t cell) {
    std::size_t t = hints_.empty() ? NONE : hints_[cell];
    if (t == NONE || !d_.is_live(t)) t = last;
    if (t == NONE || !d_.is_live(t)) return locate_by_scan(p);
    if (d_.tets[t].is_ghost()) {
        const std::size_t u = d_.tets[t].neighbors[3];
        if (d_.is_live(u)) t = u;
    }
    std::size_t prev = NONE;
    const std::size_t limit = 2 * d_.tets.size() + 16;
    const Vec3* P = pts_.data();
    for (std::size_t step = 0; step < limit; ++step) {
        const DelaunayTet& r = d_.tets[t];
        if (r.is_ghost()) return t;
        const auto& v = r.vertices;
        const Vec3* q[4] = {&P[v[0]], &P[v[1]], &P[v[2]], &P[v[3]]};
        const unsigned k0 = next_random() & 3u;
        std::size_t next = NONE;
        bool outside = false;
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned k = (k0 + i) & 3u;
            const std::size_t n = r.neighbors[k];
            if (n == prev && prev != NONE) continue;
            const Vec3* s[4] = {q[0], q[1], q[2], q[3]};
            s[k] = &p;
            if (orient_3d(*s[0], *s[1], *s[2], *s[3]) < 0) {
                next = n;
                outside = true;
                break;
            }
        }
        // The face we came through has p strictly on this side.
        if (!outside) return t;
        if (!d_.is_live(next)) break;
        prev = t;
        t = next;
    }
    return locate_by_scan(p);
}

// Boundary faces of the current cavity, trimmed until every finite face sees
// p strictly on its inner side. False when nothing is left.
bool Builder::collect_boundary(const Vec3& p) {
    const Vec3* P = pts_.data();
    for (;;) {
        faces_.clear();
        for (std::size_t t : cavity_) {
            const DelaunayTet& r = d_.tets[t];
            for (int k = 0; k < 4; ++k) {
                const std::size_t u = r.neighbors[k];
                if (u != NONE && u < d_.tets.size() && in_cavity_[u] == stamp_) continue;
                int back = -1;
                if (u != NONE && u < d_.tets.size()) {
                    const auto& un = d_.tets[u].neighbors;
                    back = un[0] == t ? 0 : un[1] == t ? 1 : un[2] == t ? 2 : un[3] == t ? 3 : -1;
                }
                faces_.push_back({u, t, tet_face(r, k), back});
            }
        }
        if (faces_.empty()) return false;
        std::size_t bad_owner = NONE;
        for (const FaceRecord& f : faces_) {
            const auto& fv = f.face;
            if (fv[0] == NONE || fv[1] == NONE || fv[2] == NONE) continue;
            const double o = orient_3d(P[fv[0]], P[fv[1]], P[fv[2]], p);
            if (!(o < 0)) {
                bad_owner = f.owner;
                break;
            }
        }
        if (bad_owner == NONE) return true;
        in_cavity_[bad_owner] = 0;
        cavity_.erase(std::find(cavity_.begin(), cavity_.end(), bad_owner));
        if (cavity_.empty()) return false;
    }
}

void Builder::add_edge(std::size_t a, std::size_t b, std::size_t tet, int slot) {
    const std::size_t mask = edge_table_.size() - 1;
    std::size_t s = static_cast<std::size_t>(mix64(a * 0x9e3779b97f4a7c15ULL ^ b)) & mask;
    while (edge_table_[s].count != 0 && (edge_table_[s].a != a || edge_table_[s].b != b)) s = (s + 1) & mask;
    EdgeSlot& e = edge_table_[s];
    if (e.count == 0) {
        e.a = a;
        e.b = b;
        edge_used_.push_back(s);
    }
    if (e.count < 2) {
        e.tet[e.count] = tet;
        e.slot[e.count] = slot;
    }
    ++e.count;
}

// Links the new tetrahedra that share a face through p: exactly two faces
// meet at each edge of a star-shaped cavity's boundary.
void Builder::link_new_tets() {
    for (std::size_t s : edge_used_) {
        EdgeSlot& e = edge_table_[s];
        if (e.count == 2) {
            d_.tets[e.tet[0]].neighbors[e.slot[0]] = e.tet[1];
            d_.tets[e.tet[1]].neighbors[e.slot[1]] = e.tet[0];
        }
        e.count = 0;
    }
    edge_used_.clear();
}

bool Builder::insert(std::size_t pi) {
    const Vec3 p = pts_[pi];
    const std::size_t cell = hints_.empty() ? 0 : cell_of(p);
    const std::size_t start = locate(p, cell);
    if (start == NONE) return false;

    ensure_stamps();
    if (++stamp_ == 0) {
        std::fill(visited_.begin(), visited_.end(), 0);
        std::fill(in_cavity_.begin(), in_cavity_.end(), 0);
        stamp_ = 1;
    }
    cavity_.clear();
    stack_.clear();
    stack_.push_back(start);
    while (!stack_.empty()) {
        const std::size_t t = stack_.back();
        stack_.pop_back();
        if (visited_[t] == stamp_) continue;
        visited_[t] = stamp_;
        if (!d_.is_live(t) || !conflicts(t, p)) continue;
        cavity_.push_back(t);
        in_cavity_[t] = stamp_;
        for (int k = 0; k < 4; ++k) {
            const std::size_t n = d_.tets[t].neighbors[k];
            if (n != NONE && n < d_.tets.size() && visited_[n] != stamp_) stack_.push_back(n);
        }
    }
    if (degenerate) return false;
    if (cavity_.empty()) return false;  // exact duplicate of a vertex
    if (!collect_boundary(p)) return false;

    for (std::size_t t : cavity_) d_.release_tet(t);

    // Each boundary face gives three edges, each met twice: keep the table
    // at most a quarter full.
    std::size_t cap = 64;
    while (cap < faces_.size() * 6) cap <<= 1;
    if (edge_table_.size() < cap) edge_table_.assign(cap, EdgeSlot{});

    new_tets_.clear();
    const Vec3* P = pts_.data();
    for (const FaceRecord& f : faces_) {
        const auto& fv = f.face;
        DelaunayTet nt;
        int p_slot;
        if (fv[0] == NONE || fv[1] == NONE || fv[2] == NONE) {
            std::size_t fin[3];
            int nf = 0;
            for (std::size_t x : fv) {
                if (x != NONE && nf < 3) fin[nf++] = x;
            }
            if (nf != 2) continue;
            const double o = orient_3d(P[fin[0]], P[fin[1]], p, d_.reference_point);
            nt.vertices = o <= 0 ? std::array<std::size_t, 4>{fin[0], fin[1], pi, NONE}
                                 : std::array<std::size_t, 4>{fin[1], fin[0], pi, NONE};
            p_slot = 2;
        } else {
            const double o = orient_3d(P[fv[0]], P[fv[1]], P[fv[2]], p);
            if (o == 0) continue;
            nt.vertices = o < 0 ? std::array<std::size_t, 4>{fv[1], fv[0], fv[2], pi}
                                : std::array<std::size_t, 4>{fv[0], fv[1], fv[2], pi};
            p_slot = 3;
        }
        // The face opposite p is the cavity face itself.
        nt.neighbors[p_slot] = f.outside;
        const std::size_t id = d_.alloc_tet(nt);
        if (f.outside != NONE && f.outside_slot >= 0) d_.tets[f.outside].neighbors[f.outside_slot] = id;
        new_tets_.push_back(id);
        for (int i = 0; i < 4; ++i) {
            if (i == p_slot) continue;
            std::size_t e[2];
            int ne = 0;
            for (int j = 0; j < 4; ++j) {
                if (j != i && j != p_slot) e[ne++] = nt.vertices[j];
            }
            add_edge(std::min(e[0], e[1]), std::max(e[0], e[1]), id, i);
        }
    }
    link_new_tets();
    ensure_stamps();
    for (std::size_t id : new_tets_) {
        if (!d_.tets[id].is_ghost()) {
            last = id;
            break;
        }
    }
    if (last == NONE && !new_tets_.empty()) last = new_tets_[0];
    if (!hints_.empty()) hints_[cell] = last;
    return true;
}

// Index along a 3-D Hilbert curve of a point quantised to 2^bits cells per
// axis (Skilling, "Programming the Hilbert curve", 2004).
std::uint64_t hilbert_index(std::uint32_t x, std::uint32_t y, std::uint32_t z, int bits) {
    std::uint32_t X[3] = {x, y, z};
    const std::uint32_t top = 1u << (bits - 1);
    for (std::uint32_t q = top; q > 1; q >>= 1) {
        const std::uint32_t p = q - 1;
        for (int i = 0; i < 3; ++i) {
            if (X[i] & q) {
                X[0] ^= p;
            } else {
                const std::uint32_t t = (X[0] ^ X[i]) & p;
                X[0] ^= t;
                X[i] ^= t;
            }
        }
    }
    X[1] ^= X[0];
    X[2] ^= X[1];
    std::uint32_t t = 0;
    for (std::uint32_t q = top; q > 1; q >>= 1) {
        if (X[2] & q) t ^= q - 1;
    }
    for (int i = 0; i < 3; ++i) X[i] ^= t;
    std::uint64_t key = 0;
    for (int b = bits - 1; b >= 0; --b) {
        for (int i = 0; i < 3; ++i) key = (key << 1) | ((X[i] >> b) & 1u);
    }
    return key;
}

// `ids` (finite points, ascending) minus the initial four, along a Hilbert
// curve. Exact copies are dropped except the one the given order would
// insert: an initial vertex if one of the copies is, else the lowest index.
std::vector<std::size_t> spatial_order(const std::vector<Vec3>& pts, const std::vector<std::size_t>& ids,
                                       const std::array<std::size_t, 4>& init) {
    Vec3 lo = pts[ids[0]], hi = lo;
    for (std::size_t i : ids) {
        const Vec3& q = pts[i];
        lo = {std::min(lo.x, q.x), std::min(lo.y, q.y), std::min(lo.z, q.z)};
        hi = {std::max(hi.x, q.x), std::max(hi.y, q.y), std::max(hi.z, q.z)};
    }
    constexpr int bits = 21;
    const double cells = static_cast<double>((1u << bits) - 1);
    const double ext = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
    const double scale = ext > 0 && std::isfinite(ext) ? cells / ext : 0.0;
    auto q = [&](double v, double l) {
        const double f = (v - l) * scale;
        return static_cast<std::uint32_t>(std::clamp(f, 0.0, cells));
    };
    struct Item {
        std::uint64_t key;
        std::size_t id;
    };
    std::vector<Item> items;
    items.reserve(ids.size());
    for (std::size_t i : ids) {
        const Vec3& p = pts[i];
        items.push_back({hilbert_index(q(p.x, lo.x), q(p.y, lo.y), q(p.z, lo.z), bits), i});
    }
    // Equal points have equal keys; ordering by coordinates inside a key
    // makes copies adjacent.
    std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        if (a.key != b.key) return a.key < b.key;
        const Vec3 &p = pts[a.id], &r = pts[b.id];
        if (p.x != r.x) return p.x < r.x;
        if (p.y != r.y) return p.y < r.y;
        if (p.z != r.z) return p.z < r.z;
        return a.id < b.id;
    });
    auto is_init = [&](std::size_t i) { return i == init[0] || i == init[1] || i == init[2] || i == init[3]; };
    std::vector<std::size_t> order;
    order.reserve(items.size());
    for (std::size_t s = 0; s < items.size();) {
        std::size_t e = s + 1;
        while (e < items.size() && pts[items[e].id] == pts[items[s].id]) ++e;
        bool has_init = false;
        for (std::size_t k = s; k < e; ++k) has_init = has_init || is_init(items[k].id);
        if (!has_init) order.push_back(items[s].id);
        s = e;
    }
    return order;
}

// True when the store is strictly Delaunay: every interior face has the far
// vertex strictly outside the circumsphere on its other side, and the hull is
// strictly convex at every hull edge. Such a point set has exactly one
// Delaunay tetrahedralisation, so every insertion order yields it.
bool strictly_delaunay(const Delaunay3D& d, const std::vector<Vec3>& pts) {
    const Vec3* P = pts.data();
    for (std::size_t t = 0; t < d.tets.size(); ++t) {
        if (!d.is_live(t)) continue;
        const DelaunayTet& r = d.tets[t];
        const auto& v = r.vertices;
        for (int k = 0; k < 4; ++k) {
            const std::size_t u = r.neighbors[k];
            if (!d.is_live(u)) return false;
            if (u < t) continue;
            const DelaunayTet& s = d.tets[u];
            int j = 0;
            while (j < 4 && s.neighbors[j] != t) ++j;
            if (j == 4) return false;
            const std::size_t w = s.vertices[j];
            if (w == NONE) continue;  // finite tetrahedron under a ghost
            if (!r.is_ghost()) {
                if (!(in_sphere(P[v[0]], P[v[1]], P[v[2]], P[v[3]], P[w]) < 0)) return false;
            } else if (s.is_ghost()) {
                if (!(orient_3d(P[v[0]], P[v[1]], P[v[2]], P[w]) < 0)) return false;
            }
        }
    }
    return true;
}

}  // namespace

std::optional<std::array<std::size_t, 4>> initial_tetrahedron(const std::vector<Vec3>& points,
                                                              const std::vector<std::size_t>& ids) {
    if (ids.size() < 4) return std::nullopt;
    FarthestPair fp(points);
    fp.run(ids);
    std::size_t A = fp.ba, B = fp.bb;
    if (fp.best == 0.0) A = ids[0], B = ids[1];
    const Vec3 pa = points[A], pb = points[B];
    const Vec3 ab{pb.x - pa.x, pb.y - pa.y, pb.z - pa.z};
    const double ab2 = ab.x * ab.x + ab.y * ab.y + ab.z * ab.z;
    std::size_t C = ids[0];
    if (!(ab2 < 1e-30)) {
        double best = 0.0;
        for (std::size_t i : ids) {
            if (i == A || i == B) continue;
            const Vec3 ap{points[i].x - pa.x, points[i].y - pa.y, points[i].z - pa.z};
            const Vec3 cr{ab.y * ap.z - ab.z * ap.y, ab.z * ap.x - ab.x * ap.z, ab.x * ap.y - ab.y * ap.x};
            const double key = (cr.x * cr.x + cr.y * cr.y + cr.z * cr.z) / ab2;
            if (key > best) best = key, C = i;
        }
    }
    const Vec3 pc = points[C];
    const Vec3 ac{pc.x - pa.x, pc.y - pa.y, pc.z - pa.z};
    const Vec3 m{ab.y * ac.z - ab.z * ac.y, ab.z * ac.x - ab.x * ac.z, ab.x * ac.y - ab.y * ac.x};
    std::size_t D = ids[0];
    {
        double best = 0.0;
        for (std::size_t i : ids) {
            if (i == A || i == B || i == C) continue;
            const Vec3 ap{points[i].x - pa.x, points[i].y - pa.y, points[i].z - pa.z};
            const double key = std::fabs(m.x * ap.x + m.y * ap.y + m.z * ap.z);
            if (key > best) best = key, D = i;
        }
    }
    // The rounded keys can miss a barely non-planar set, and coincident or
    // collinear picks give no tetrahedron: retry exactly before giving up.
    if (orient_3d(points[A], points[B], points[C], points[D]) == 0.0) {
        std::size_t c2 = NONE, d2 = NONE;
        if (A != B && !(points[A] == points[B])) {
            for (std::size_t i : ids) {
                if (i != A && i != B && !collinear3(points[A], points[B], points[i])) {
                    c2 = i;
                    break;
                }
            }
        }
        if (c2 != NONE) {
            for (std::size_t i : ids) {
                if (orient_3d(points[A], points[B], points[c2], points[i]) != 0.0) {
                    d2 = i;
                    break;
                }
            }
        }
        if (d2 == NONE) return std::nullopt;  // all coplanar: no tetrahedron exists
        C = c2;
        D = d2;
    }

    return std::array<std::size_t, 4>{A, B, C, D};
}

Delaunay3D::Delaunay3D(std::vector<Vec3> pts, InsertionOrder insertion) : points(std::move(pts)) {
    const std::size_t n = points.size();
    if (n < 4) return;
    // Non-finite points cannot be located or ordered: they are never inserted.
    std::vector<std::size_t> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (finite_point(points[i])) ids.push_back(i);
    }
    if (ids.size() < 4) return;

    const auto init = initial_tetrahedron(points, ids);
    if (!init) return;
    const auto [A, B, C, D] = *init;

    DelaunayTet first;
    first.vertices = orient_3d(points[A], points[B], points[C], points[D]) >= 0
                         ? std::array<std::size_t, 4>{A, B, C, D}
                         : std::array<std::size_t, 4>{A, B, D, C};
    tets.push_back(first);
    for (int k = 0; k < 4; ++k) {
        const auto f = tet_face(first, k);
        const double o = orient_3d(points[f[0]], points[f[1]], points[f[2]], points[first.vertices[k]]);
        DelaunayTet g;
        g.vertices = o <= 0 ? std::array<std::size_t, 4>{f[0], f[1], f[2], NONE}
                            : std::array<std::size_t, 4>{f[1], f[0], f[2], NONE};
        tets.push_back(g);
    }
    dead_.assign(tets.size(), 0);
    for (std::size_t i = 0; i < 5; ++i) {
        for (std::size_t j = i + 1; j < 5; ++j) {
            if (auto s = shared_face_indices(tets[i], tets[j])) {
                tets[i].neighbors[s->first] = j;
                tets[j].neighbors[s->second] = i;
            }
        }
    }
    const Vec3 &qa = points[A], &qb = points[B], &qc = points[C], &qd = points[D];
    reference_point = {(qa.x + qb.x + qc.x + qd.x) * 0.25, (qa.y + qb.y + qc.y + qd.y) * 0.25,
                       (qa.z + qb.z + qc.z + qd.z) * 0.25};

    tets.reserve(ids.size() * 7);
    // Inserting along a space-filling curve keeps walks short and memory
    // local. It is taken only when the result is certified strictly
    // Delaunay, hence the unique tetrahedralisation that the given order
    // yields too (slot numbering aside); any tie sends us back to the given
    // order. Small sets are cheap either way.
    if (insertion == InsertionOrder::automatic && ids.size() >= SPATIAL_ORDER_MIN_POINTS) {
        const std::vector<DelaunayTet> initial(tets.begin(), tets.end());
        // Build over a copy of the points in curve order, so that nearby
        // tetrahedra read nearby coordinates, and map the indices back at
        // the end: slot k of `sorted` is input point back[k].
        const auto order = spatial_order(points, ids, *init);
        std::vector<std::size_t> back{A, B, C, D};
        back.insert(back.end(), order.begin(), order.end());
        std::vector<Vec3> sorted(back.size());
        for (std::size_t k = 0; k < back.size(); ++k) sorted[k] = points[back[k]];
        for (DelaunayTet& t : tets) {
            for (std::size_t& v : t.vertices) {
                if (v != NONE) v = static_cast<std::size_t>(std::find(back.begin(), back.begin() + 4, v) - back.begin());
            }
        }
        Builder b(*this, sorted, true);
        b.last = 0;
        std::size_t inserted = 0;
        for (std::size_t k = 4; k < sorted.size(); ++k) {
            if (b.insert(k)) ++inserted;
            if (b.degenerate) break;
        }
        if (!b.degenerate && inserted == order.size() && strictly_delaunay(*this, sorted)) {
            for (DelaunayTet& t : tets) {
                for (std::size_t& v : t.vertices) {
                    if (v != NONE) v = back[v];
                }
            }
            return;
        }
        tets.assign(initial.begin(), initial.end());
        dead_.assign(tets.size(), 0);
        free_tets.clear();
    }
    Builder b(*this, points, false);
    b.setup_grid(ids);
    b.last = 0;
    for (std::size_t i : ids) {
        if (i == A || i == B || i == C || i == D) continue;
        b.insert(i);
    }
}

// ---------------------------------------------------------------------------

std::string check_delaunay3d(const Delaunay3D& d, bool empty_sphere) {
    std::ostringstream err;
    const std::size_t np = d.points.size();
    for (std::size_t t = 0; t < d.tets.size(); ++t) {
        if (!d.is_live(t)) continue;
        const DelaunayTet& r = d.tets[t];
        for (int k = 0; k < 4; ++k) {
            const std::size_t v = r.vertices[k];
            if (v == NONE ? k != 3 : v >= np) {
                err << "tet " << t << " has bad vertex slot " << k;
                return err.str();
            }
        }
        for (int k = 0; k < 4; ++k) {
            const std::size_t u = r.neighbors[k];
            if (u == NONE) {
                err << "tet " << t << " has no neighbour " << k;
                return err.str();
            }
            if (!d.is_live(u)) {
                err << "tet " << t << " links dead slot " << u;
                return err.str();
            }
            const auto f = tet_face(r, k);
            const FaceKey fk = face_key(f[0], f[1], f[2]);
            bool back = false;
            for (int j = 0; j < 4; ++j) {
                const auto g = tet_face(d.tets[u], j);
                if (d.tets[u].neighbors[j] == t && face_key(g[0], g[1], g[2]) == fk) back = true;
            }
            if (!back) {
                err << "tet " << t << " slot " << k << " -> " << u << " not symmetric";
                return err.str();
            }
        }
        const auto& v = r.vertices;
        if (!r.is_ghost()) {
            if (!(orient_3d(d.points[v[0]], d.points[v[1]], d.points[v[2]], d.points[v[3]]) > 0)) {
                err << "tet " << t << " not positively oriented";
                return err.str();
            }
        } else {
            const DelaunayTet& under = d.tets[r.neighbors[3]];
            if (under.is_ghost()) {
                err << "ghost " << t << " has a ghost under its hull face";
                return err.str();
            }
            std::size_t opp = NONE;
            for (std::size_t x : under.vertices) {
                if (x != v[0] && x != v[1] && x != v[2]) opp = x;
            }
            if (opp == NONE ||
                !(orient_3d(d.points[v[0]], d.points[v[1]], d.points[v[2]], d.points[opp]) < 0)) {
                err << "ghost " << t << " faces the wrong way";
                return err.str();
            }
        }
    }
    if (empty_sphere) {
        std::vector<char> used(np, 0);
        for (std::size_t t = 0; t < d.tets.size(); ++t) {
            if (!d.is_live(t)) continue;
            for (std::size_t v : d.tets[t].vertices) {
                if (v != NONE) used[v] = 1;
            }
        }
        for (std::size_t t = 0; t < d.tets.size(); ++t) {
            if (!d.is_live(t) || d.tets[t].is_ghost()) continue;
            const auto& v = d.tets[t].vertices;
            for (std::size_t i = 0; i < np; ++i) {
                if (!used[i]) continue;
                if (in_sphere(d.points[v[0]], d.points[v[1]], d.points[v[2]], d.points[v[3]],
                              d.points[i]) > 0) {
                    err << "vertex " << i << " inside circumsphere of tet " << t;
                    return err.str();
                }
            }
        }
    }
    return {};
}

}  // namespace tessara::volume
