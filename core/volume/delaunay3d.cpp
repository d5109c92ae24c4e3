#include "core/volume/delaunay3d.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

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
        if (ids.size() < 2) return;
        ba = ids[0];
        bb = ids[1];
        // A lower bound on the answer, from an actual pair: the points
        // extreme along the axes and the diagonals. Both ends of the
        // farthest pair are at least that far apart, so only points whose
        // box bound reaches it can belong to the pair.
        static constexpr int DIRS[13][3] = {{1, 0, 0},  {0, 1, 0},  {0, 0, 1},  {1, 1, 1},  {1, 1, -1},
                                            {1, -1, 1}, {1, -1, -1}, {1, 1, 0},  {1, -1, 0}, {1, 0, 1},
                                            {1, 0, -1}, {0, 1, 1},  {0, 1, -1}};
        std::size_t ext[26];
        double val[26];
        for (int d = 0; d < 26; ++d) {
            ext[d] = ids[0];
            val[d] = -std::numeric_limits<double>::infinity();
        }
        KdNode box;
        box.lo = box.hi = pts[ids[0]];
        for (std::size_t i : ids) {
            const Vec3& q = pts[i];
            box.lo = {std::min(box.lo.x, q.x), std::min(box.lo.y, q.y), std::min(box.lo.z, q.z)};
            box.hi = {std::max(box.hi.x, q.x), std::max(box.hi.y, q.y), std::max(box.hi.z, q.z)};
            for (int d = 0; d < 13; ++d) {
                const double v = DIRS[d][0] * q.x + DIRS[d][1] * q.y + DIRS[d][2] * q.z;
                if (v > val[2 * d]) val[2 * d] = v, ext[2 * d] = i;
                if (-v > val[2 * d + 1]) val[2 * d + 1] = -v, ext[2 * d + 1] = i;
            }
        }
        double floor = 0.0;
        for (int a = 0; a < 26; ++a) {
            for (int b = a + 1; b < 26; ++b) floor = std::max(floor, dist2(pts[ext[a]], pts[ext[b]]));
        }
        order.clear();
        for (std::size_t i : ids) {
            if (!(upper(box, pts[i]) < floor)) order.push_back(i);
        }
        if (order.size() < 2) order = ids;
        build(0, order.size());
        std::vector<std::pair<double, std::size_t>> by_bound;
        by_bound.reserve(order.size());
        for (std::size_t i : order) by_bound.push_back({upper(nodes[0], pts[i]), i});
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
    // Copies of a tetrahedron share their smallest vertex: bucket the live
    // finite slots by it (a counting sort) as compact records of the other
    // three sorted vertices and the slot, then sort each bucket and drop
    // every slot whose key a lower slot has, so the first occurrence wins.
    const std::size_t np = points.size();
    if (tets.size() >= std::size_t{0xffffffffu}) throw std::length_error("too many tetrahedra to extract");
    auto usable = [&](std::size_t t) {
        if (dead_[t] || tets[t].is_ghost()) return false;
        for (std::size_t v : tets[t].vertices) {
            if (v >= np) return false;
        }
        return true;
    };
    std::vector<std::uint32_t> start(np + 2, 0);
    std::size_t live = 0;
    for (std::size_t t = 0; t < tets.size(); ++t) {
        if (!usable(t)) continue;
        const auto& v = tets[t].vertices;
        ++start[std::min(std::min(v[0], v[1]), std::min(v[2], v[3])) + 2];
        ++live;
    }
    for (std::size_t v = 2; v < start.size(); ++v) start[v] += start[v - 1];
    struct Record {
        std::uint32_t b, c, d, slot;  // key (a, b, c, d) with a the bucket
        bool operator<(const Record& o) const {
            return b != o.b ? b < o.b : c != o.c ? c < o.c : d != o.d ? d < o.d : slot < o.slot;
        }
    };
    std::vector<Record> rec(live);
    for (std::size_t t = 0; t < tets.size(); ++t) {
        if (!usable(t)) continue;
        const TetKey k = tet_key(tets[t].vertices);
        rec[start[k[0] + 1]++] = {static_cast<std::uint32_t>(k[1]), static_cast<std::uint32_t>(k[2]),
                                  static_cast<std::uint32_t>(k[3]), static_cast<std::uint32_t>(t)};
    }
    // start[v] now begins bucket v and start[v + 1] ends it.
    std::vector<unsigned char> copy(tets.size(), 0);
    for (std::size_t v = 0; v < np; ++v) {
        const auto b = rec.begin() + start[v], e = rec.begin() + start[v + 1];
        if (e - b < 2) continue;
        std::sort(b, e);
        for (auto r = b + 1; r != e; ++r) {
            if (r->b == (r - 1)->b && r->c == (r - 1)->c && r->d == (r - 1)->d) copy[r->slot] = 1;
        }
    }
    std::vector<Tet> out;
    out.reserve(live);
    for (std::size_t t = 0; t < tets.size(); ++t) {
        if (usable(t) && !copy[t]) out.push_back(tets[t].vertices);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Insertion.

namespace {

// The builder works on a compact copy of the store: 32-bit vertex indices
// and neighbour links that name the face on the far side too (tet * 4 +
// slot), so a cavity can be re-linked without searching faces. The result is
// written back into the store's records once at the end.
constexpr std::uint32_t INF = 0xffffffffu;   // vertex at infinity
constexpr std::uint32_t DEAD = 0xfffffffeu;  // v[0] of a free slot

struct Cell {
    std::uint32_t v[4];
    std::uint32_t n[4];  // neighbour tet * 4 + its slot facing back
};

// The builder's limit: links pack a slot number into the low two bits.
constexpr std::size_t MAX_KERNEL_TETS = std::size_t{1} << 30;

inline double o3(const double* a, const double* b, const double* c, const double* d) {
    return -predicates::orient3d(a, b, c, d);
}
inline double ins(const double* a, const double* b, const double* c, const double* d, const double* e) {
    return -predicates::insphere(a, b, c, d, e);
}

// For each slot of the new point in a new cell (0, 2 or 3): its three inner
// faces as (slot opposite, the two other vertex slots).
constexpr std::uint8_t INNER[4][3][3] = {{{1, 2, 3}, {2, 1, 3}, {3, 1, 2}},
                                         {{0, 2, 3}, {2, 0, 3}, {3, 0, 2}},
                                         {{0, 1, 3}, {1, 0, 3}, {3, 0, 1}},
                                         {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}}};

// Face k of a cell in the store's table order.
inline void cell_face(const Cell& c, int k, std::uint32_t f[3]) {
    static constexpr int FACE[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
    f[0] = c.v[FACE[k][0]];
    f[1] = c.v[FACE[k][1]];
    f[2] = c.v[FACE[k][2]];
}

// Bowyer-Watson insertion, one point at a time, in one of two modes.
//
// Given order (`rank` null): ties follow the rules of the insertion order --
// a cospherical point does not conflict, a point in a hull face's plane
// conflicts when inside the face's circumcircle -- and the cavity is trimmed
// until star-shaped.
//
// Ranked (`rank` set, any insertion order): every in-sphere tie is broken
// by raising each point's lift onto the paraboloid by an infinitesimal that
// grows with its rank (its position in the given order). The given order's
// rules are exactly this perturbation seen from the newest point, which
// always has the top rank of its tests, so both modes build the same
// tetrahedralisation: the unique Delaunay tetrahedralisation of the
// perturbed lifts. There are no ties left, and a point in the plane of a
// cavity face meets the same perturbed sphere on both of its sides, so the
// cavity is strictly star-shaped and needs no check.
class Kernel {
public:
    // `failed`: the store is inconsistent and must not be used further.
    enum class Result { inserted, skipped, failed };

    // `xyz`: three coordinates per vertex index; the five initial records
    // come from the store (vertices there are already kernel indices).
    Kernel(const double* xyz, std::size_t nverts, const std::uint64_t* rank, const std::vector<DelaunayTet>& initial)
        : P_(xyz), rank_(rank), vslots_(nverts + 1) {
        cells_.resize(initial.size());
        for (std::size_t t = 0; t < initial.size(); ++t) {
            const DelaunayTet& r = initial[t];
            Cell& c = cells_[t];
            for (int k = 0; k < 4; ++k) {
                c.v[k] = r.vertices[k] == NONE ? INF : static_cast<std::uint32_t>(r.vertices[k]);
                const std::size_t u = r.neighbors[k];
                int back = 0;
                while (back < 4 && initial[u].neighbors[back] != t) ++back;
                c.n[k] = static_cast<std::uint32_t>(u * 4 + back);
            }
        }
        mark_.assign(cells_.size(), 0);
        inf_local_ = static_cast<std::uint32_t>(nverts);
    }

    void reserve(std::size_t points) {
        cells_.reserve(points * 7 + 16);
        mark_.reserve(points * 7 + 16);
    }

    // Location hints for inputs that are not spatially sorted: the last
    // tetrahedron created in each cell of a coarse grid.
    void setup_grid(const std::vector<std::size_t>& ids) {
        if (ids.empty()) return;
        const double* q = P_ + 3 * ids[0];
        for (int a = 0; a < 3; ++a) lo_[a] = hi_[a] = q[a];
        for (std::size_t i : ids) {
            q = P_ + 3 * i;
            for (int a = 0; a < 3; ++a) {
                lo_[a] = std::min(lo_[a], q[a]);
                hi_[a] = std::max(hi_[a], q[a]);
            }
        }
        // About four points per cell: walks from a cell's hint stay short.
        const double cells = std::max(1.0, static_cast<double>(ids.size()) / 4.0);
        dim_ = static_cast<std::size_t>(std::clamp(std::cbrt(cells), 1.0, 256.0));
        for (int a = 0; a < 3; ++a) {
            const double ext = hi_[a] - lo_[a];
            inv_[a] = (ext > 0 && std::isfinite(ext)) ? static_cast<double>(dim_) / ext : 0.0;
        }
        hints_.assign(dim_ * dim_ * dim_, INF);
    }

    // Input box: gives the first-stage filters a bound that holds for any
    // points in it, so the hot tests compute the determinant alone.
    void set_extent(const double lo[3], const double hi[3]) {
        const double X = hi[0] - lo[0], Y = hi[1] - lo[1], Z = hi[2] - lo[2];
        // Over points of the box every coordinate difference is at most the
        // extent along its axis (rounding is monotone), so the filters'
        // permanents are at most 24 XYZ (X^2 + Y^2 + Z^2) for in-sphere (four
        // lifts times three products of at most 2 XY Z) and 6 XYZ for
        // orientation; the factor covers rounding in these bounds.
        constexpr double SLACK = 1.0 + 1e-12;
        double isp = predicates::detail::ISP_ERRBOUND_A * 24.0 * (X * Y * Z) * (X * X + Y * Y + Z * Z) * SLACK;
        double o3d = predicates::detail::O3D_ERRBOUND_A * 6.0 * (X * Y * Z) * SLACK;
        // A zero (flat input) or non-finite bound proves nothing.
        const double inf = std::numeric_limits<double>::infinity();
        isp_bound_ = (isp > 0 && isp < inf) ? isp : inf;
        o3d_bound_ = (o3d > 0 && o3d < inf) ? o3d : inf;
    }

    // Lattice input: every coordinate an integer multiple of 2^-k, at most
    // 2^26 of them in magnitude. Then every difference is exact, and a
    // first-stage evaluation whose permanent stays below 2^53 units works
    // on integers below 2^53 throughout (each intermediate that reaches the
    // determinant is bounded by its share of the permanent, or multiplied
    // by an exact zero), so it is exact: ties, common on lattices, are then
    // settled without the expansion arithmetic.
    // `idx`: the vertices to be inserted (all `count` vertices when null).
    void detect_lattice(const std::size_t* idx, std::size_t count) {
        int k = 0;
        double scale = 1.0, largest = 0.0;
        for (std::size_t s = 0; s < count; ++s) {
            const double* q = pt(static_cast<std::uint32_t>(idx ? idx[s] : s));
            for (int a = 0; a < 3; ++a) {
                const double v = q[a];
                while (v * scale != std::floor(v * scale)) {
                    if (++k > 20) return;
                    scale *= 2.0;
                }
                largest = std::max(largest, std::fabs(v));
            }
        }
        if (!(largest * scale <= 67108864.0)) return;  // 2^26
        lattice_o3_ = std::ldexp(1.0, 53 - 3 * k);
        lattice_isp_ = std::ldexp(1.0, 53 - 5 * k);
    }

    Result insert(std::uint32_t pi);

    // Writes the result into the store; `back` maps kernel vertex indices to
    // the store's (identity when null).
    void export_to(std::vector<DelaunayTet>& tets, std::vector<unsigned char>& dead,
                   std::vector<std::size_t>& free_list, const std::vector<std::size_t>* back) const;


private:
    const double* pt(std::uint32_t v) const { return P_ + 3 * static_cast<std::size_t>(v); }
    bool is_dead(std::uint32_t t) const { return cells_[t].v[0] == DEAD; }

    // Conflict of cell t with point pi (at p).
    bool finite_conflict(const Cell& c, const double* p, std::uint32_t pi) const {
        const double s = fast_ins(pt(c.v[0]), pt(c.v[1]), pt(c.v[2]), pt(c.v[3]), p);
        if (s != 0 || !rank_) return s > 0;
        return perturbed_inside(c.v, pi);
    }
    bool conflicts(std::uint32_t t, const double* p, std::uint32_t pi) const {
        const Cell& c = cells_[t];
        if (c.v[3] != INF) return finite_conflict(c, p, pi);
        const double o = fast_o3(pt(c.v[0]), pt(c.v[1]), pt(c.v[2]), p);
        if (o > 0) return true;
        if (o < 0) return false;
        // p in the hull face's plane: it conflicts exactly when it lies
        // strictly inside the face's circumcircle, which is where the plane
        // cuts the circumsphere of the finite tetrahedron under the face.
        const Cell& under = cells_[c.n[3] >> 2];
        if (under.v[3] == INF) return false;
        return finite_conflict(under, p, pi);
    }
    bool perturbed_inside(const std::uint32_t v[4], std::uint32_t e) const;

    std::uint32_t locate(const double* p, std::uint32_t start);
    std::uint32_t locate_by_scan(const double* p);
    void grow_cavity(std::uint32_t seed, const double* p, std::uint32_t pi);
    bool star_check(const double* p);
    void collect_boundary();
    void make_cells(std::uint32_t pi);
    template <class Join>
    std::uint32_t pair_inner_faces(Join&& join);
    std::uint32_t unpaired_owner();
    bool store_and_link();

    void next_round() {
        if (++vround_ == 0) {
            for (VertexSlot& v : vslots_) v.round = 0;
            for (EdgeSlot& e : edges_) e.round = 0;
            vround_ = 1;
        }
    }
    std::uint32_t vslot_key(std::uint32_t v) const { return v == INF ? inf_local_ : v; }
    // Small number of vertex v in this round (the vertex at infinity too).
    std::uint32_t local_id(std::uint32_t v, std::uint32_t& next) {
        VertexSlot& s = vslots_[vslot_key(v)];
        if (s.round != vround_) {
            s.round = vround_;
            s.loc = next++;
        }
        return s.loc;
    }

    std::uint32_t next_random() {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 17;
        rng_ ^= rng_ << 5;
        return rng_;
    }
    std::size_t cell_of(const double* p) const {
        auto idx = [&](int a) {
            const double f = (p[a] - lo_[a]) * inv_[a];
            if (!(f > 0)) return std::size_t{0};
            return std::min(dim_ - 1, static_cast<std::size_t>(f));
        };
        return (idx(0) * dim_ + idx(1)) * dim_ + idx(2);
    }

    const double* P_;
    const std::uint64_t* rank_;
    double isp_bound_ = std::numeric_limits<double>::infinity();
    double o3d_bound_ = std::numeric_limits<double>::infinity();
    // Permanents below which the first stage is exact on lattice input
    // (2^53 units), 0 otherwise.
    double lattice_isp_ = 0.0, lattice_o3_ = 0.0;

    // The exact predicates' first stage checked against the box-wide bound
    // and, on lattice input, settled exactly by its permanent; what neither
    // decides goes on to the exact stages.
    double fast_o3(const double* a, const double* b, const double* c, const double* d) const {
        using namespace predicates::detail;
        const double det = orient3d_first_stage<false>(a, b, c, d);
        if (det > o3d_bound_ || -det > o3d_bound_) return -det;
        double permanent;
        orient3d_first_stage<true>(a, b, c, d, &permanent);
        if (permanent < lattice_o3_) return -det;
        if (det > O3D_ERRBOUND_A * permanent || -det > O3D_ERRBOUND_A * permanent) return -det;
        return -orient3d_tail(a, b, c, d, permanent);
    }
    double fast_ins(const double* a, const double* b, const double* c, const double* d, const double* e) const {
        using namespace predicates::detail;
        const double det = insphere_first_stage<false>(a, b, c, d, e);
        if (det > isp_bound_ || -det > isp_bound_) return -det;
        double permanent;
        insphere_first_stage<true>(a, b, c, d, e, &permanent);
        if (permanent < lattice_isp_) return -det;
        if (det > ISP_ERRBOUND_A * permanent || -det > ISP_ERRBOUND_A * permanent) return -det;
        return -insphere_tail(a, b, c, d, e, permanent);
    }
    std::vector<Cell> cells_;
    std::vector<std::uint32_t> mark_;  // IN = stamp_, OUT = stamp_ + 1
    std::uint32_t stamp_ = 0;
    std::vector<std::uint32_t> free_;
    std::vector<std::uint32_t> cavity_, stack_;
    struct BFace {
        std::uint32_t owner;    // cavity cell * 4 + slot
        std::uint32_t outside;  // link across it
    };
    std::vector<BFace> faces_;
    struct NewCell {
        Cell c;
        int pslot;
    };
    std::vector<NewCell> fresh_;

    // Local numbering of the cavity boundary's vertices for the inner links.
    struct VertexSlot {
        std::uint32_t round = 0;
        std::uint32_t loc = 0;
    };
    std::vector<VertexSlot> vslots_;
    std::uint32_t vround_ = 0;
    std::uint32_t inf_local_;
    static constexpr std::uint32_t EDGE_DIM = 64;
    struct EdgeSlot {
        std::uint32_t round = 0;
        std::uint32_t link = 0;
    };
    std::vector<EdgeSlot> edges_ = std::vector<EdgeSlot>(EDGE_DIM * EDGE_DIM);
    struct EdgeRec {
        std::uint32_t a, b, link;
    };
    std::vector<EdgeRec> edge_list_;
    std::vector<std::uint32_t> fresh_ids_;

    std::uint32_t last_ = 0;
    double lo_[3] = {0, 0, 0}, hi_[3] = {0, 0, 0}, inv_[3] = {0, 0, 0};
    std::size_t dim_ = 1;
    std::vector<std::uint32_t> hints_;
    std::uint32_t rng_ = 2463534242u;
};

std::uint32_t Kernel::locate_by_scan(const double* p) {
    for (std::uint32_t t = 0; t < cells_.size(); ++t) {
        const Cell& c = cells_[t];
        if (c.v[0] == DEAD || c.v[3] == INF) continue;
        const double *a = pt(c.v[0]), *b = pt(c.v[1]), *cc = pt(c.v[2]), *e = pt(c.v[3]);
        if (o3(p, b, cc, e) >= 0 && o3(a, p, cc, e) >= 0 && o3(a, b, p, e) >= 0 && o3(a, b, cc, p) >= 0)
            return t;
    }
    for (std::uint32_t t = 0; t < cells_.size(); ++t) {
        const Cell& c = cells_[t];
        if (c.v[0] != DEAD && c.v[3] == INF && o3(pt(c.v[0]), pt(c.v[1]), pt(c.v[2]), p) > 0) return t;
    }
    return INF;
}

// Visibility walk (remembering, with a randomised face order so it cannot
// cycle) to a tetrahedron that holds p or a ghost whose hull face p lies
// strictly beyond; falls back to a scan when it exceeds its step budget.
std::uint32_t Kernel::locate(const double* p, std::uint32_t t) {
    if (t >= cells_.size() || is_dead(t)) t = last_;
    if (t >= cells_.size() || is_dead(t)) return locate_by_scan(p);
    if (cells_[t].v[3] == INF) t = cells_[t].n[3] >> 2;
    std::uint32_t prev = INF;
    const std::size_t limit = 2 * cells_.size() + 16;
    for (std::size_t step = 0; step < limit; ++step) {
        const Cell& c = cells_[t];
        if (c.v[3] == INF) return t;
        const double* q[4] = {pt(c.v[0]), pt(c.v[1]), pt(c.v[2]), pt(c.v[3])};
        const unsigned k0 = next_random() & 3u;
        std::uint32_t next = INF;
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned k = (k0 + i) & 3u;
            const std::uint32_t nb = c.n[k] >> 2;
            if (nb == prev) continue;
            const double* s[4] = {q[0], q[1], q[2], q[3]};
            s[k] = p;
            if (fast_o3(s[0], s[1], s[2], s[3]) < 0) {
                next = nb;
                break;
            }
        }
        // Not beyond any face but the one we came through: p is here.
        if (next == INF) return t;
        prev = t;
        t = next;
    }
    return locate_by_scan(p);
}

// The in-sphere sign for a tie (in_sphere(a, b, c, d, e) = 0 exactly) with
// the lifts raised: in_sphere is linear in each lift, the coefficient of
// point q's lift being the orient_3d below (e's: minus that of the
// tetrahedron; any other's: the tetrahedron with e in q's place). The
// highest-ranked point with a non-zero coefficient decides. e's own
// coefficient is non-zero, every finite tetrahedron being positive.
bool Kernel::perturbed_inside(const std::uint32_t v[4], std::uint32_t e) const {
    const std::uint32_t id[5] = {v[0], v[1], v[2], v[3], e};
    int order[5] = {0, 1, 2, 3, 4};
    for (int i = 1; i < 5; ++i) {
        for (int j = i; j > 0 && rank_[id[order[j]]] > rank_[id[order[j - 1]]]; --j) std::swap(order[j], order[j - 1]);
    }
    for (const int k : order) {
        double c;
        if (k == 4) {
            c = -fast_o3(pt(id[0]), pt(id[1]), pt(id[2]), pt(id[3]));
        } else {
            const double* q[4] = {pt(id[0]), pt(id[1]), pt(id[2]), pt(id[3])};
            q[k] = pt(e);
            c = fast_o3(q[0], q[1], q[2], q[3]);
        }
        if (c != 0) return c > 0;
    }
    return false;
}

// Depth-first search of the tetrahedra in conflict with p from `seed`,
// recording the cavity's boundary faces as it meets them.
void Kernel::grow_cavity(std::uint32_t seed, const double* p, std::uint32_t pi) {
    const std::uint32_t IN = stamp_, OUT = stamp_ + 1;
    cavity_.clear();
    faces_.clear();
    stack_.clear();
    mark_[seed] = IN;
    cavity_.push_back(seed);
    stack_.push_back(seed);
    while (!stack_.empty()) {
        const std::uint32_t t = stack_.back();
        stack_.pop_back();
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t link = cells_[t].n[k];
            const std::uint32_t u = link >> 2;
            const std::uint32_t m = mark_[u];
            if (m == IN) continue;
            if (m != OUT) {
                if (conflicts(u, p, pi)) {
                    mark_[u] = IN;
                    cavity_.push_back(u);
                    stack_.push_back(u);
                    continue;
                }
                mark_[u] = OUT;
            }
            faces_.push_back({t * 4 + static_cast<std::uint32_t>(k), link});
        }
    }
}

// Boundary faces of the current cavity set, from scratch (after trimming).
void Kernel::collect_boundary() {
    faces_.clear();
    for (std::uint32_t t : cavity_) {
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t link = cells_[t].n[k];
            if (mark_[link >> 2] != stamp_) faces_.push_back({t * 4 + static_cast<std::uint32_t>(k), link});
        }
    }
}

// Trims the cavity until every finite boundary face sees p strictly on its
// inner side (only ties can break that). False when nothing is left.
bool Kernel::star_check(const double* p) {
    for (;;) {
        if (faces_.empty()) return false;
        std::uint32_t bad = INF;
        for (const BFace& f : faces_) {
            const Cell& c = cells_[f.owner >> 2];
            const int k = static_cast<int>(f.owner & 3u);
            if (c.v[3] == INF && k != 3) continue;  // the face contains the vertex at infinity
            std::uint32_t fv[3];
            cell_face(c, k, fv);
            if (!(fast_o3(pt(fv[0]), pt(fv[1]), pt(fv[2]), p) < 0)) {
                bad = f.owner >> 2;
                break;
            }
        }
        if (bad == INF) return true;
        mark_[bad] = stamp_ + 1;
        cavity_.erase(std::find(cavity_.begin(), cavity_.end(), bad));
        if (cavity_.empty()) return false;
        collect_boundary();
    }
}

// The new tetrahedra, one per boundary face: the face joined to p, in the
// orientation that makes it positive (for a face through the vertex at
// infinity, an even permutation of it that puts infinity last).
void Kernel::make_cells(std::uint32_t pi) {
    fresh_.clear();
    for (const BFace& f : faces_) {
        const Cell& c = cells_[f.owner >> 2];
        const int k = static_cast<int>(f.owner & 3u);
        NewCell nc;
        const std::uint32_t* v = c.v;
        if (c.v[3] != INF || k == 3) {
            std::uint32_t fv[3];
            cell_face(c, k, fv);
            nc.c.v[0] = fv[1];
            nc.c.v[1] = fv[0];
            nc.c.v[2] = fv[2];
            nc.c.v[3] = pi;
            nc.pslot = 3;
        } else if (k == 0) {
            nc.c.v[0] = v[1], nc.c.v[1] = v[2], nc.c.v[2] = pi, nc.c.v[3] = INF;
            nc.pslot = 2;
        } else if (k == 1) {
            nc.c.v[0] = pi, nc.c.v[1] = v[2], nc.c.v[2] = v[0], nc.c.v[3] = INF;
            nc.pslot = 0;
        } else {
            nc.c.v[0] = v[0], nc.c.v[1] = v[1], nc.c.v[2] = pi, nc.c.v[3] = INF;
            nc.pslot = 2;
        }
        nc.c.n[nc.pslot] = f.outside;
        fresh_.push_back(nc);
    }
}

// Pairs up the new cells' inner faces: the face opposite a vertex other
// than p holds p and an edge of the cavity boundary, which exactly two new
// cells share. Edges are keyed by small local vertex numbers; pairs beyond
// the table are matched by sorting. Calls join(x, y) with the two faces of
// each pair, as new cell index * 4 + slot, and returns the index of a new
// cell at an edge that does not join exactly two of them (INF when all do).
template <class Join>
std::uint32_t Kernel::pair_inner_faces(Join&& join) {
    next_round();
    std::uint32_t nloc = 0;
    std::size_t in_table = 0, joined = 0;
    edge_list_.clear();
    for (std::uint32_t s = 0; s < fresh_.size(); ++s) {
        const NewCell& nc = fresh_[s];
        for (const auto& f : INNER[nc.pslot]) {
            std::uint32_t a = local_id(nc.c.v[f[1]], nloc), b = local_id(nc.c.v[f[2]], nloc);
            if (a > b) std::swap(a, b);
            const std::uint32_t face = s * 4 + f[0];
            if (b >= EDGE_DIM) {
                edge_list_.push_back({a, b, face});
                continue;
            }
            ++in_table;
            EdgeSlot& e = edges_[a * EDGE_DIM + b];
            if (e.round != vround_) {
                e.round = vround_;
                e.link = face;
            } else if (e.link != INF) {
                join(e.link, face);
                e.link = INF;  // paired: a third face here is an error
                ++joined;
            } else {
                return s;
            }
        }
    }
    // A face left unpaired in the table: its edge was met only once.
    for (std::uint32_t s = 0; 2 * joined != in_table && s < fresh_.size(); ++s) {
        const NewCell& nc = fresh_[s];
        for (const auto& f : INNER[nc.pslot]) {
            std::uint32_t a = vslots_[vslot_key(nc.c.v[f[1]])].loc, b = vslots_[vslot_key(nc.c.v[f[2]])].loc;
            if (a > b) std::swap(a, b);
            if (b < EDGE_DIM && edges_[a * EDGE_DIM + b].link != INF) return s;
        }
    }
    std::sort(edge_list_.begin(), edge_list_.end(), [](const EdgeRec& x, const EdgeRec& y) {
        return x.a != y.a ? x.a < y.a : x.b != y.b ? x.b < y.b : x.link < y.link;
    });
    for (std::size_t s = 0; s < edge_list_.size();) {
        std::size_t e = s + 1;
        while (e < edge_list_.size() && edge_list_[e].a == edge_list_[s].a && edge_list_[e].b == edge_list_[s].b) ++e;
        if (e - s != 2) return edge_list_[s].link >> 2;
        join(edge_list_[s].link, edge_list_[s + 1].link);
        s = e;
    }
    return INF;
}

// Where ties were resolved by trimming, the cavity's faces need not close
// up into a surface on which every edge joins exactly two faces (faces
// through the vertex at infinity are not star-checked). Returns the owner of
// a face at such an edge, INF when every edge pairs up.
std::uint32_t Kernel::unpaired_owner() {
    const std::uint32_t s = pair_inner_faces([](std::uint32_t, std::uint32_t) {});
    return s == INF ? INF : faces_[s].owner >> 2;
}

// Stores the new tetrahedra (reusing the cavity's slots first), links each
// to the tetrahedron across its cavity face and to each other. False when
// the inner faces do not pair up: the store is then inconsistent and must be
// dropped (exact predicates rule this out).
bool Kernel::store_and_link() {
    fresh_ids_.clear();
    bool first_new = true;
    for (const NewCell& nc : fresh_) {
        std::uint32_t id;
        if (!free_.empty()) {
            id = free_.back();
            free_.pop_back();
            cells_[id] = nc.c;
        } else {
            id = static_cast<std::uint32_t>(cells_.size());
            cells_.push_back(nc.c);
            mark_.push_back(0);
        }
        const int ps = nc.pslot;
        const std::uint32_t out = nc.c.n[ps];
        cells_[out >> 2].n[out & 3u] = id * 4 + static_cast<std::uint32_t>(ps);
        if (ps == 3 && first_new) {
            last_ = id;
            first_new = false;
        }
        fresh_ids_.push_back(id);
    }
    const auto link = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint32_t lx = fresh_ids_[x >> 2] * 4 + (x & 3u), ly = fresh_ids_[y >> 2] * 4 + (y & 3u);
        cells_[lx >> 2].n[lx & 3u] = ly;
        cells_[ly >> 2].n[ly & 3u] = lx;
    };
    return pair_inner_faces(link) == INF;
}

Kernel::Result Kernel::insert(std::uint32_t pi) {
    const double* p = pt(pi);
    std::size_t cell = 0;
    std::uint32_t start = last_;
    if (!hints_.empty()) {
        cell = cell_of(p);
        if (hints_[cell] != INF) start = hints_[cell];
    }
    stamp_ += 2;
    if (stamp_ < 2) {  // wrapped
        std::fill(mark_.begin(), mark_.end(), 0);
        stamp_ = 2;
    }
    // Consecutive points are usually close: the last tetrahedron made is
    // often in conflict already, and any conflicting one seeds the search
    // (the conflict region is connected).
    std::uint32_t seed = INF;
    if (start < cells_.size() && !is_dead(start) && cells_[start].v[3] != INF) {
        if (conflicts(start, p, pi)) seed = start;
    }
    if (seed == INF) {
        const std::uint32_t t = locate(p, start);
        // Only an exact copy of a vertex conflicts with nothing.
        if (t == INF || !conflicts(t, p, pi)) return Result::skipped;
        seed = t;
    }
    grow_cavity(seed, p, pi);
    if (cells_.size() + faces_.size() >= MAX_KERNEL_TETS)
        throw std::length_error("tetrahedralisation too large: more than 2^30 tetrahedra");
    if (rank_) {
        make_cells(pi);
    } else {
        for (;;) {
            if (!star_check(p)) return Result::skipped;
            make_cells(pi);
            const std::uint32_t drop = unpaired_owner();
            if (drop == INF) break;
            mark_[drop] = stamp_ + 1;
            cavity_.erase(std::find(cavity_.begin(), cavity_.end(), drop));
            if (cavity_.empty()) return Result::skipped;
            collect_boundary();
        }
    }
    for (std::uint32_t t : cavity_) {
        cells_[t].v[0] = DEAD;
        free_.push_back(t);
    }
    if (!store_and_link()) return Result::failed;
    if (!hints_.empty()) hints_[cell] = last_;
    return Result::inserted;
}

void Kernel::export_to(std::vector<DelaunayTet>& tets, std::vector<unsigned char>& dead,
                       std::vector<std::size_t>& free_list, const std::vector<std::size_t>* back) const {
    tets.resize(cells_.size());
    dead.assign(cells_.size(), 0);
    free_list.clear();
    for (std::size_t t = 0; t < cells_.size(); ++t) {
        const Cell& c = cells_[t];
        DelaunayTet& r = tets[t];
        if (c.v[0] == DEAD) {
            r = DelaunayTet{};
            dead[t] = 1;
            free_list.push_back(t);
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t v = c.v[k];
            r.vertices[k] = v == INF ? NONE : back ? (*back)[v] : v;
            r.neighbors[k] = c.n[k] >> 2;
        }
    }
    // Reused last in, first out, like the builder's own list.
    std::reverse(free_list.begin(), free_list.end());
}


// Index along a 3-D Hilbert curve of a point quantised to 2^bits cells per
// axis (Skilling, "Programming the Hilbert curve", 2004).
// Spreads the low 21 bits of x to every third bit.
std::uint64_t spread3(std::uint64_t x) {
    x &= 0x1fffff;
    x = (x | x << 32) & 0x1f00000000ffffULL;
    x = (x | x << 16) & 0x1f0000ff0000ffULL;
    x = (x | x << 8) & 0x100f00f00f00f00fULL;
    x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
    x = (x | x << 2) & 0x1249249249249249ULL;
    return x;
}

std::uint64_t hilbert_index(std::uint32_t x, std::uint32_t y, std::uint32_t z, int bits) {
    // Branch-free form: the bits steering each step are as good as random.
    std::uint32_t X[3] = {x, y, z};
    const std::uint32_t top = 1u << (bits - 1);
    for (std::uint32_t q = top; q > 1; q >>= 1) {
        const std::uint32_t p = q - 1;
        for (int i = 0; i < 3; ++i) {
            const std::uint32_t set = 0u - static_cast<std::uint32_t>((X[i] & q) != 0);
            X[0] ^= p & set;  // invert
            const std::uint32_t t = (X[0] ^ X[i]) & p & ~set;  // or exchange
            X[0] ^= t;
            X[i] ^= t;
        }
    }
    X[1] ^= X[0];
    X[2] ^= X[1];
    std::uint32_t t = 0;
    for (std::uint32_t q = top; q > 1; q >>= 1) t ^= (q - 1) & (0u - static_cast<std::uint32_t>((X[2] & q) != 0));
    for (int i = 0; i < 3; ++i) X[i] ^= t;
    return spread3(X[0]) << 2 | spread3(X[1]) << 1 | spread3(X[2]);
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
    // Least-significant-digit radix sort on the keys (stable, so ids stay
    // ascending within a key), then coordinates inside runs of equal keys:
    // equal points have equal keys, and this makes copies adjacent.
    {
        std::vector<Item> tmp(items.size());
        constexpr int DIGIT = 11;
        constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT;
        std::vector<std::size_t> count(BUCKETS);
        for (int shift = 0; shift < 3 * bits; shift += DIGIT) {
            std::fill(count.begin(), count.end(), 0);
            for (const Item& it : items) ++count[(it.key >> shift) & (BUCKETS - 1)];
            if (count[items.empty() ? 0 : (items[0].key >> shift) & (BUCKETS - 1)] == items.size()) continue;
            std::size_t sum = 0;
            for (std::size_t& c : count) {
                const std::size_t here = c;
                c = sum;
                sum += here;
            }
            for (const Item& it : items) tmp[count[(it.key >> shift) & (BUCKETS - 1)]++] = it;
            items.swap(tmp);
        }
    }
    for (std::size_t s = 0; s < items.size();) {
        std::size_t e = s + 1;
        while (e < items.size() && items[e].key == items[s].key) ++e;
        if (e - s > 1) {
            std::sort(items.begin() + s, items.begin() + e, [&](const Item& a, const Item& b) {
                const Vec3 &p = pts[a.id], &r = pts[b.id];
                if (p.x != r.x) return p.x < r.x;
                if (p.y != r.y) return p.y < r.y;
                if (p.z != r.z) return p.z < r.z;
                return a.id < b.id;
            });
        }
        s = e;
    }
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
    // Beyond the predicates' range the tests can come out NaN: only a
    // tetrahedron shown non-flat counts.
    auto solid = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
        const double o = orient_3d(points[a], points[b], points[c], points[d]);
        return o > 0 || o < 0;
    };
    if (!solid(A, B, C, D)) {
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
                if (i != A && i != B && i != c2 && solid(A, B, c2, i)) {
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

    // Vertex indices travel as 32-bit values inside the builder.
    if (n >= std::size_t{DEAD}) throw std::length_error("too many points to tetrahedralise");
    double lo[3], hi[3];
    lo[0] = hi[0] = points[ids[0]].x;
    lo[1] = hi[1] = points[ids[0]].y;
    lo[2] = hi[2] = points[ids[0]].z;
    for (std::size_t i : ids) {
        const double q[3] = {points[i].x, points[i].y, points[i].z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], q[a]);
            hi[a] = std::max(hi[a], q[a]);
        }
    }

    // Inserting along a space-filling curve keeps walks short and memory
    // local. With ties broken by rank in the given order it yields the given
    // order's tetrahedra (slot numbering aside); should a point be left out
    // all the same, the given order is run instead. Small sets are cheap
    // either way.
    // The perturbation argument needs exact signs, which the predicates give
    // only inside their coordinate range; the given order stays safe beyond
    // it, as it checks every cavity before changing anything.
    bool in_range = true;
    for (std::size_t i : ids) {
        const Vec3& q = points[i];
        in_range = in_range && predicates::in_supported_range(q.x) && predicates::in_supported_range(q.y) &&
                   predicates::in_supported_range(q.z);
    }
    if (insertion == InsertionOrder::automatic && ids.size() >= SPATIAL_ORDER_MIN_POINTS && in_range) {
        // Build over a copy of the points in curve order, so that nearby
        // tetrahedra read nearby coordinates, and map the indices back at
        // the end: kernel vertex k is input point back[k].
        const auto order = spatial_order(points, ids, *init);
        std::vector<std::size_t> back{A, B, C, D};
        back.insert(back.end(), order.begin(), order.end());
        std::vector<double> xyz(3 * back.size());
        for (std::size_t k = 0; k < back.size(); ++k) {
            const Vec3& q = points[back[k]];
            xyz[3 * k] = q.x, xyz[3 * k + 1] = q.y, xyz[3 * k + 2] = q.z;
        }
        std::vector<DelaunayTet> initial = tets;
        for (DelaunayTet& t : initial) {
            for (std::size_t& v : t.vertices) {
                if (v != NONE) v = static_cast<std::size_t>(std::find(back.begin(), back.begin() + 4, v) - back.begin());
            }
        }
        // The initial four go first in the given order, then ascending ids.
        std::vector<std::uint64_t> rank(back.size());
        for (std::size_t k = 0; k < back.size(); ++k) rank[k] = k < 4 ? k : std::uint64_t{back[k]} + 4;
        Kernel k(xyz.data(), back.size(), rank.data(), initial);
        k.reserve(back.size());
        k.set_extent(lo, hi);
        k.detect_lattice(nullptr, back.size());
        bool complete = true;
        for (std::size_t v = 4; v < back.size() && complete; ++v)
            complete = k.insert(static_cast<std::uint32_t>(v)) == Kernel::Result::inserted;
        if (complete) {
            k.export_to(tets, dead_, free_tets, &back);
            return;
        }
    }
    std::vector<double> xyz(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        xyz[3 * i] = points[i].x, xyz[3 * i + 1] = points[i].y, xyz[3 * i + 2] = points[i].z;
    }
    Kernel k(xyz.data(), n, nullptr, tets);
    k.reserve(ids.size());
    k.set_extent(lo, hi);
    k.detect_lattice(ids.data(), ids.size());
    k.setup_grid(ids);
    for (std::size_t i : ids) {
        if (i == A || i == B || i == C || i == D) continue;
        // The faces were checked to pair up before anything changed.
        if (k.insert(static_cast<std::uint32_t>(i)) == Kernel::Result::failed)
            throw std::logic_error("Delaunay3D: cavity faces did not pair up");
    }
    k.export_to(tets, dead_, free_tets, nullptr);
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
