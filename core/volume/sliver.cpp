#include "core/volume/sliver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/volume/predicates3d.hpp"
#include "core/volume/steiner.hpp"

namespace tessara::volume {

using predicates3d::orient_3d;

namespace {

Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Area vectors of the four faces (face k opposite slot k), all on the same
// side (inward for a positive tetrahedron): the dihedral angle between faces
// i and j has cosine -n_i . n_j / (|n_i| |n_j|), whatever the orientation.
void face_areas(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d, Vec3 n[4]) {
    const Vec3 ab = sub(b, a), ac = sub(c, a), ad = sub(d, a);
    n[3] = cross(ab, ac);
    n[2] = cross(ad, ab);
    n[1] = cross(ac, ad);
    n[0] = {-(n[1].x + n[2].x + n[3].x), -(n[1].y + n[2].y + n[3].y), -(n[1].z + n[2].z + n[3].z)};
}

// Cosine of the smallest dihedral angle; 1 when a face has no area. The
// pattern search asks for it some hundred thousand times per mesh: the face
// areas are spelled out here (the same operations as face_areas, in the same
// order) so they stay in registers.
double worst_cos(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
    const Vec3 ab = sub(b, a), ac = sub(c, a), ad = sub(d, a);
    const Vec3 n3 = cross(ab, ac), n2 = cross(ad, ab), n1 = cross(ac, ad);
    const Vec3 n0{-(n1.x + n2.x + n3.x), -(n1.y + n2.y + n3.y), -(n1.z + n2.z + n3.z)};
    constexpr double BIG = std::numeric_limits<double>::max();
    const double l0 = std::sqrt(dot(n0, n0)), l1 = std::sqrt(dot(n1, n1));
    const double l2 = std::sqrt(dot(n2, n2)), l3 = std::sqrt(dot(n3, n3));
    // Not positive, infinite or NaN.
    if (!(l0 > 0 && l0 <= BIG && l1 > 0 && l1 <= BIG && l2 > 0 && l2 <= BIG && l3 > 0 && l3 <= BIG)) return 1.0;
    const double i0 = 1.0 / l0, i1 = 1.0 / l1, i2 = 1.0 / l2, i3 = 1.0 / l3;
    double worst = -1.0;
    worst = std::max(worst, -dot(n0, n1) * i0 * i1);
    worst = std::max(worst, -dot(n0, n2) * i0 * i2);
    worst = std::max(worst, -dot(n0, n3) * i0 * i3);
    worst = std::max(worst, -dot(n1, n2) * i1 * i2);
    worst = std::max(worst, -dot(n1, n3) * i1 * i3);
    worst = std::max(worst, -dot(n2, n3) * i2 * i3);
    return std::min(worst, 1.0);
}

// The edges of a tetrahedron (slots) and, for edge e, the two faces
// (opposite slots) that meet there.
constexpr int EDGE[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// Cosine of the dihedral angle at each edge (in EDGE order); 1 for an edge
// next to a face without area.
void edge_cos(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d, double out[6]) {
    Vec3 n[4];
    face_areas(a, b, c, d, n);
    double l[4];
    for (int i = 0; i < 4; ++i) l[i] = std::sqrt(dot(n[i], n[i]));
    for (int e = 0; e < 6; ++e) {
        // The faces at edge (i, j) are those opposite the other two slots.
        int f[2], m = 0;
        for (int k = 0; k < 4; ++k)
            if (k != EDGE[e][0] && k != EDGE[e][1]) f[m++] = k;
        const double den = l[f[0]] * l[f[1]];
        out[e] = den > 0 && std::isfinite(den) ? std::clamp(-dot(n[f[0]], n[f[1]]) / den, -1.0, 1.0) : 1.0;
    }
}

double deg_of_cos(double c) { return std::acos(std::clamp(c, -1.0, 1.0)) * (180.0 / 3.14159265358979323846); }

bool has(const Tet& t, std::size_t v) { return t[0] == v || t[1] == v || t[2] == v || t[3] == v; }

// The cone from a point over a set of faces: each face is a tetrahedron of
// the mesh with the point taking the place of one of its vertices, which
// keeps the orientation wherever the point lies on that vertex's side.
struct Cone {
    std::vector<Tet> tets;  // with the replaced slot holding `slot`
    std::vector<int> slot;
};

// A cone tetrahedron's fixed face, ordered so that (a, b, c, p) has the
// orientation of the tetrahedron with p in the replaced slot: its edges and
// area vector do not depend on p, so a probe pays only for the three faces
// at p.
struct Base {
    Vec3 a, ab, ac, n;  // n = ab x ac, pointing at p in a positive tetrahedron
    double ln;          // |n|
};

// Cosine of the worst dihedral angle of (a, b, c, p) when it is positively
// oriented in floating point, else 2. Within rounding of orient_3d's sign
// the tetrahedron is flat and its cosine rounds to about 1, which no search
// accepts; a chosen point is confirmed with exact tests before use.
double apex_cos(const Base& f, const Vec3& p) {
    const Vec3 ap = sub(p, f.a);
    if (!(dot(f.n, ap) > 0)) return 2.0;
    const Vec3 n2 = cross(ap, f.ab), n1 = cross(f.ac, ap);
    const Vec3 n0{-(n1.x + n2.x + f.n.x), -(n1.y + n2.y + f.n.y), -(n1.z + n2.z + f.n.z)};
    constexpr double BIG = std::numeric_limits<double>::max();
    const double l0 = std::sqrt(dot(n0, n0)), l1 = std::sqrt(dot(n1, n1)), l2 = std::sqrt(dot(n2, n2));
    const double l3 = f.ln;
    if (!(l0 > 0 && l0 <= BIG && l1 > 0 && l1 <= BIG && l2 > 0 && l2 <= BIG && l3 > 0 && l3 <= BIG)) return 1.0;
    const double i0 = 1.0 / l0, i1 = 1.0 / l1, i2 = 1.0 / l2, i3 = 1.0 / l3;
    double worst = -1.0;
    worst = std::max(worst, -dot(n0, n1) * i0 * i1);
    worst = std::max(worst, -dot(n0, n2) * i0 * i2);
    worst = std::max(worst, -dot(n0, f.n) * i0 * i3);
    worst = std::max(worst, -dot(n1, n2) * i1 * i2);
    worst = std::max(worst, -dot(n1, f.n) * i1 * i3);
    worst = std::max(worst, -dot(n2, f.n) * i2 * i3);
    return std::min(worst, 1.0);
}

class Mender {
public:
    Mender(std::vector<Vec3>& points, std::vector<Tet>& tets, std::size_t n_boundary, std::size_t n_fixed,
           double target_deg)
        : P_(points), T_(tets), n_boundary_(n_boundary), n_fixed_(std::max(n_fixed, n_boundary)),
          target_cos_(std::cos(target_deg * 3.14159265358979323846 / 180.0)) {}

    SliverStats run();

private:
    std::vector<Vec3>& P_;
    std::vector<Tet>& T_;
    std::size_t n_boundary_, n_fixed_;
    double target_cos_;
    const double hard_cos_ = std::cos(5 * 3.14159265358979323846 / 180.0);
    std::vector<std::vector<std::uint32_t>> vt_;  // vertex -> live tetrahedra
    // Face neighbours found so far (slot 4 t + k: across the face opposite
    // slot k of t): UNKNOWN until asked for, HULL for a face of the
    // boundary. Forgotten on both sides when a tetrahedron dies.
    static constexpr std::uint32_t UNKNOWN = 0xffffffffu, HULL = 0xfffffffeu;
    mutable std::vector<std::uint32_t> adj_;
    // Membership marks for the current candidate set and its cone.
    mutable std::vector<std::uint32_t> tmark_, vmark_;
    mutable std::uint32_t epoch_ = 0;
    mutable std::vector<std::uint32_t> order_;  // scratch of place()
    mutable std::vector<Base> base_;            // of the cone place() works on
    // Per vertex: when its ring last changed (a tetrahedron at it made or
    // removed, or a vertex of the ring moved), and that time when moving it
    // last failed; a ring unchanged since would fail again.
    std::vector<std::uint64_t> changed_, failed_;
    std::uint64_t clock_ = 0;
    std::vector<signed char> hull_;               // per vertex: -1 not yet known
    std::vector<std::size_t> free_;               // dead slots
    std::vector<std::size_t> queue_;
    SliverStats stats_;

    bool alive(std::size_t t) const { return T_[t][0] != NONE; }
    double cos_of(const Tet& t) const { return worst_cos(P_[t[0]], P_[t[1]], P_[t[2]], P_[t[3]]); }
    bool wanted(std::size_t t) const {
        const Tet& x = T_[t];
        return alive(t) && (x[0] >= n_boundary_ || x[1] >= n_boundary_ || x[2] >= n_boundary_ ||
                            x[3] >= n_boundary_) &&
               cos_of(x) > target_cos_;
    }
    std::size_t neighbour(std::size_t t, int k) const;
    bool on_hull(std::size_t v);
    bool forced(std::size_t t) const;
    bool make_cone(const std::vector<std::size_t>& cells, Cone& cone, std::size_t* enclosed = nullptr) const;
    double cone_cos(const Vec3& p) const;
    void frame(const Cone& cone) const;
    bool probe(const Vec3& p, double bound, double& got, std::uint32_t& worst) const;
    bool exactly_positive(const Cone& cone, const Vec3& p) const;
    double place(const Cone& cone, Vec3& p, double scale, double start) const;
    bool smooth(std::size_t v);
    bool insert(const std::vector<std::size_t>& in, std::size_t s, bool relocate = false);
    // Scratch of insert() and smooth(), kept to spare an allocation per try.
    std::vector<std::size_t> cells_;
    Cone cone_;
    std::vector<std::array<std::size_t, 3>> faces_;
    std::size_t under(const Cone& cone, const Vec3& p) const;
    void grow(std::vector<std::size_t>& cells) const;
    void add_neighbours(std::vector<std::size_t>& cells, std::size_t first) const;
    bool lift_point(std::size_t s, Vec3& p) const;
    bool grow_from(const Vec3& p, std::vector<std::size_t>& cells) const;
    std::optional<Vec3> deepest_of(const std::vector<std::size_t>& cells);
    std::optional<Vec3> kernel_of(const Cone& cone);
    void enqueue(std::size_t t) {
        if (queued_.size() <= t) queued_.resize(t + 1, 0);
        if (!queued_[t] && wanted(t)) {
            queued_[t] = 1;
            queue_.push_back(t);
        }
    }
    std::vector<char> queued_;
    void ring(std::size_t u, std::size_t v, std::vector<std::size_t>& out) const;
    bool replace(const std::vector<std::size_t>& cells, const std::vector<Tet>& by);
    bool flip_face(std::size_t s, int k);
    bool flip_edge(std::size_t u, std::size_t v);
    void kill(std::size_t t);
    std::size_t add(const Tet& t);
};

std::size_t Mender::neighbour(std::size_t t, int k) const {
    std::uint32_t& known = adj_[4 * t + static_cast<std::size_t>(k)];
    if (known == HULL) return NONE;
    if (known != UNKNOWN) return known;
    const Tet& x = T_[t];
    std::size_t f[3], n = 0;
    for (int i = 0; i < 4; ++i)
        if (i != k) f[n++] = x[i];
    for (std::uint32_t u : vt_[f[0]])
        if (u != t && has(T_[u], f[1]) && has(T_[u], f[2])) {
            known = u;
            for (int j = 0; j < 4; ++j)
                if (T_[u][j] != f[0] && T_[u][j] != f[1] && T_[u][j] != f[2])
                    adj_[4 * std::size_t{u} + static_cast<std::size_t>(j)] = static_cast<std::uint32_t>(t);
            return u;
        }
    known = HULL;
    return NONE;
}

bool Mender::on_hull(std::size_t v) {
    if (hull_[v] < 0) {
        hull_[v] = 0;
        for (std::uint32_t t : vt_[v])
            for (int k = 0; k < 4 && !hull_[v]; ++k)
                if (T_[t][k] != v && neighbour(t, k) == NONE) hull_[v] = 1;
    }
    return hull_[v] != 0;
}

// A face on the hull (a boundary triangle or a piece of one) with an angle
// under 5 or over 175 degrees: every tetrahedron on it is thin.
bool Mender::forced(std::size_t t) const {
    const Tet& x = T_[t];
    const double c5 = std::cos(5 * 3.14159265358979323846 / 180.0);
    for (int k = 0; k < 4; ++k) {
        if (neighbour(t, k) != NONE) continue;
        Vec3 f[3];
        int n = 0;
        for (int i = 0; i < 4; ++i)
            if (i != k) f[n++] = P_[x[i]];
        for (int i = 0; i < 3; ++i) {
            const Vec3 u = sub(f[(i + 1) % 3], f[i]), w = sub(f[(i + 2) % 3], f[i]);
            const double den = std::sqrt(dot(u, u) * dot(w, w));
            if (!(den > 0)) return true;
            const double c = dot(u, w) / den;
            if (c > c5 || c < -c5) return true;
        }
    }
    return false;
}

// The outer faces of `cells` (faces no other cell of the set shares) with
// the slot of the vertex to replace. False when a vertex of the set would
// be left out of the cone (it lies inside the set and would be lost),
// unless `enclosed` is given and that is one vertex that may move: it is
// returned there (else NONE), to become the cone's apex.
bool Mender::make_cone(const std::vector<std::size_t>& cells, Cone& cone, std::size_t* enclosed) const {
    if (enclosed) *enclosed = NONE;
    cone.tets.clear();
    cone.slot.clear();
    if (++epoch_ == 0) {
        std::fill(tmark_.begin(), tmark_.end(), 0);
        std::fill(vmark_.begin(), vmark_.end(), 0);
        epoch_ = 1;
    }
    const std::uint32_t e = epoch_;
    for (std::size_t t : cells) tmark_[t] = e;
    for (std::size_t t : cells)
        for (int k = 0; k < 4; ++k) {
            const std::size_t n = neighbour(t, k);
            if (n != NONE && tmark_[n] == e) continue;
            cone.tets.push_back(T_[t]);
            cone.slot.push_back(k);
            for (int j = 0; j < 4; ++j)
                if (j != k) vmark_[T_[t][j]] = e;
        }
    for (std::size_t t : cells)
        for (std::size_t v : T_[t]) {
            if (vmark_[v] == e) continue;
            // Inside the set, so not on the boundary.
            if (!enclosed || *enclosed != NONE || v < n_fixed_) return false;
            *enclosed = v;
            vmark_[v] = e;
        }
    return !cone.tets.empty();
}

// Cosine of the worst angle of the (framed) cone from p: 2 when a
// tetrahedron is not positively oriented in floating point.
double Mender::cone_cos(const Vec3& p) const {
    double w = -1.0;
    for (const Base& f : base_) w = std::max(w, apex_cos(f, p));
    return w;
}

// The fixed faces of the cone's tetrahedra, for probe().
void Mender::frame(const Cone& cone) const {
    base_.resize(cone.tets.size());
    for (std::size_t i = 0; i < cone.tets.size(); ++i) {
        const Tet& t = cone.tets[i];
        const int s = cone.slot[i];
        // Moving p from slot s to slot 3 takes 3 - s adjacent swaps; when
        // that is odd, a swap of the first two vertices restores the
        // orientation.
        std::size_t v[3];
        int m = 0;
        for (int j = 0; j < 4; ++j)
            if (j != s) v[m++] = t[j];
        if ((3 - s) % 2 != 0) std::swap(v[0], v[1]);
        const Vec3& a = P_[v[0]];
        Base& f = base_[i];
        f.a = a;
        f.ab = sub(P_[v[1]], a);
        f.ac = sub(P_[v[2]], a);
        f.n = cross(f.ab, f.ac);
        f.ln = std::sqrt(dot(f.n, f.n));
    }
}

// Whether the cone from p (framed) has every tetrahedron positive with a
// worst angle better than `bound`; then `got` is the cosine of the worst
// one and `worst` that tetrahedron. The tetrahedra are tried in `order_`,
// and the one that refused goes to the front: the next probe, a little way
// off, most likely fails on it again, and a refusal is the same whichever
// tetrahedron makes it.
bool Mender::probe(const Vec3& p, double bound, double& got, std::uint32_t& worst) const {
    std::vector<std::uint32_t>& order = order_;
    double w = -1.0;
    std::uint32_t wi = 0;
    for (std::size_t r = 0; r < order.size(); ++r) {
        const std::uint32_t i = order[r];
        const double c = apex_cos(base_[i], p);
        if (c >= bound) {
            std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(r),
                        order.begin() + static_cast<std::ptrdiff_t>(r) + 1);
            return false;
        }
        if (c > w) w = c, wi = i;
    }
    got = w;
    worst = wi;
    return true;
}

// Moves p (a valid apex of the cone) to where the cone's worst angle is
// largest: a pattern search that first tries the apex of a regular
// tetrahedron over the worst tetrahedron's base, then the axes, halving the
// step when nothing helps. The cone is framed; `start` is cone_cos(p).
double Mender::place(const Cone& cone, Vec3& p, double scale, double start) const {
    double best = start;
    if (best >= 2.0) return best;
    std::vector<std::uint32_t>& order = order_;
    order.resize(cone.tets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::uint32_t worst = 0;
    {
        double c = 0;
        if (!probe(p, 3.0, c, worst)) return best;
    }
    double r = 0.25 * scale;
    const double r_min = 1e-2 * scale;
    static constexpr double AX[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    int evals = 0;
    for (int round = 0; round < 40 && r > r_min && evals < 20; ++round) {
        // The base of the worst tetrahedron and the apex that would make it
        // regular, on the side p is on.
        const Base& f = base_[worst];
        Vec3 dirs[7];
        int nd = 0;
        if (f.ln > 0) {
            const Vec3 b{f.a.x + f.ab.x, f.a.y + f.ab.y, f.a.z + f.ab.z};
            const Vec3 c{f.a.x + f.ac.x, f.a.y + f.ac.y, f.a.z + f.ac.z};
            const Vec3 g{(f.a.x + b.x + c.x) / 3, (f.a.y + b.y + c.y) / 3, (f.a.z + b.z + c.z) / 3};
            Vec3 nrm = f.n;
            if (dot(nrm, sub(p, g)) < 0) nrm = {-nrm.x, -nrm.y, -nrm.z};
            const Vec3 bc = sub(c, b);
            const double e = (std::sqrt(dot(f.ab, f.ab)) + std::sqrt(dot(bc, bc)) + std::sqrt(dot(f.ac, f.ac))) / 3;
            const double hgt = 0.816496580927726 * e / f.ln;
            const Vec3 ideal{g.x + nrm.x * hgt, g.y + nrm.y * hgt, g.z + nrm.z * hgt};
            const Vec3 d = sub(ideal, p);
            const double dl = std::sqrt(dot(d, d));
            if (dl > 0) dirs[nd++] = {d.x / dl, d.y / dl, d.z / dl};
        }
        for (const auto& a : AX) dirs[nd++] = {a[0], a[1], a[2]};
        bool moved = false;
        for (int i = 0; i < nd && !moved; ++i) {
            const Vec3 q{p.x + r * dirs[i].x, p.y + r * dirs[i].y, p.z + r * dirs[i].z};
            double c = 0;
            std::uint32_t w = 0;
            ++evals;
            if (probe(q, best, c, w) && c < best) best = c, p = q, worst = w, moved = true;
        }
        if (!moved) r *= 0.5;
    }
    return best;
}

// Moves vertex v within its ring when that raises the ring's worst angle.
bool Mender::smooth(std::size_t v) {
    if (failed_[v] == changed_[v]) return false;
    failed_[v] = changed_[v];
    std::vector<std::size_t>& cells = cells_;
    cells.assign(vt_[v].begin(), vt_[v].end());
    if (cells.empty()) return false;
    Cone& cone = cone_;
    cone.tets.clear();
    cone.slot.clear();
    for (std::size_t t : cells) {
        cone.tets.push_back(T_[t]);
        cone.slot.push_back(static_cast<int>(std::find(T_[t].begin(), T_[t].end(), v) - T_[t].begin()));
    }
    double old = -1.0, scale = 0;
    for (std::size_t t : cells) {
        old = std::max(old, cos_of(T_[t]));
        for (std::size_t x : T_[t])
            if (x != v) scale += std::sqrt(dot(sub(P_[x], P_[v]), sub(P_[x], P_[v])));
    }
    scale /= double(3 * cells.size());
    Vec3 p = P_[v];
    frame(cone);
    const double got = place(cone, p, scale, cone_cos(p));
    if (!(got < old) || !(deg_of_cos(got) > deg_of_cos(old) + 0.1)) return false;
    {
        std::size_t before = 0;
        for (std::size_t t : cells) before += cos_of(T_[t]) > hard_cos_;
        if (under(cone, p) > before || !exactly_positive(cone, p)) return false;
    }
    P_[v] = p;
    ++stats_.moved;
    for (std::size_t t : cells) {
        for (std::size_t x : T_[t]) changed_[x] = ++clock_;
        enqueue(t);
    }
    return true;
}

bool Mender::exactly_positive(const Cone& cone, const Vec3& p) const {
    for (std::size_t i = 0; i < cone.tets.size(); ++i) {
        const Tet& t = cone.tets[i];
        const Vec3* q[4];
        for (int j = 0; j < 4; ++j) q[j] = j == cone.slot[i] ? &p : &P_[t[j]];
        if (!(orient_3d(*q[0], *q[1], *q[2], *q[3]) > 0)) return false;
    }
    return true;
}

// How many tetrahedra of the cone from p are under the target angle.
std::size_t Mender::under(const Cone& cone, const Vec3& p) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < cone.tets.size(); ++i) {
        const Tet& t = cone.tets[i];
        const Vec3* q[4];
        for (int j = 0; j < 4; ++j) q[j] = j == cone.slot[i] ? &p : &P_[t[j]];
        n += worst_cos(*q[0], *q[1], *q[2], *q[3]) > hard_cos_;
    }
    return n;
}

void Mender::kill(std::size_t t) {
    for (int k = 0; k < 4; ++k) {
        std::uint32_t& a = adj_[4 * t + static_cast<std::size_t>(k)];
        if (a != UNKNOWN && a != HULL)
            for (int j = 0; j < 4; ++j)
                if (adj_[4 * std::size_t{a} + static_cast<std::size_t>(j)] == t)
                    adj_[4 * std::size_t{a} + static_cast<std::size_t>(j)] = UNKNOWN;
        a = UNKNOWN;
    }
    for (std::size_t v : T_[t]) {
        changed_[v] = ++clock_;
        auto& l = vt_[v];
        l.erase(std::find(l.begin(), l.end(), static_cast<std::uint32_t>(t)));
    }
    T_[t] = {NONE, NONE, NONE, NONE};
    free_.push_back(t);
}

std::size_t Mender::add(const Tet& t) {
    std::size_t id;
    if (!free_.empty()) {
        id = free_.back();
        free_.pop_back();
        T_[id] = t;
    } else {
        id = T_.size();
        if (id >= HULL) throw std::length_error("mesh too large to improve");
        T_.push_back(t);
        adj_.resize(4 * T_.size(), UNKNOWN);
        tmark_.push_back(0);
    }
    for (std::size_t v : t) {
        vt_[v].push_back(static_cast<std::uint32_t>(id));
        changed_[v] = ++clock_;
    }
    return id;
}

void Mender::ring(std::size_t u, std::size_t v, std::vector<std::size_t>& out) const {
    for (std::uint32_t t : vt_[u])
        if (has(T_[t], v) && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
}

// Replaces `cells` (which hold sliver s) by the cone from a new point when
// that raises their worst angle. The search starts at the sliver's centroid
// or, when that does not see every outer face from inside, at the point
// deepest inside all of them.
// A triangle with an angle under 10 degrees (or over 170) leaves every
// tetrahedron on it thin.
bool poor_triangle(const Vec3& a, const Vec3& b, const Vec3& c) {
    const double lim = 0.984807753012208;  // cos 10 degrees
    const Vec3* v[3] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
        const Vec3 u = sub(*v[(i + 1) % 3], *v[i]), w = sub(*v[(i + 2) % 3], *v[i]);
        const double den = std::sqrt(dot(u, u) * dot(w, w));
        if (!(den > 0)) return true;
        const double c = dot(u, w) / den;
        if (c > lim || c < -lim) return true;
    }
    return false;
}

// Adds to `cells` the tetrahedra beyond their poor outer faces (a cone over
// such a face would stay thin), up to a bounded size.
// Appends the face neighbours of cells[first..] (the cells as they stand)
// that the set does not hold yet.
void Mender::add_neighbours(std::vector<std::size_t>& cells, std::size_t first) const {
    const std::size_t end = cells.size();
    for (std::size_t i = first; i < end; ++i)
        for (int k = 0; k < 4; ++k) {
            const std::size_t n = neighbour(cells[i], k);
            if (n != NONE && std::find(cells.begin(), cells.end(), n) == cells.end()) cells.push_back(n);
        }
}

void Mender::grow(std::vector<std::size_t>& cells) const {
    for (std::size_t i = 0; i < cells.size() && cells.size() < 40; ++i) {
        const Tet& t = T_[cells[i]];
        for (int k = 0; k < 4; ++k) {
            const std::size_t n = neighbour(cells[i], k);
            if (n == NONE || std::find(cells.begin(), cells.end(), n) != cells.end()) continue;
            Vec3 f[3];
            int m = 0;
            for (int j = 0; j < 4; ++j)
                if (j != k) f[m++] = P_[t[j]];
            if (poor_triangle(f[0], f[1], f[2])) cells.push_back(n);
        }
    }
}

// For a sliver on the boundary whose neighbours lie as flat on the surface
// as itself (faces and neighbour sets end in the same thin layer): a point
// about a regular tetrahedron's height into the solid, off its boundary
// faces. False when it has no boundary face.
bool Mender::lift_point(std::size_t s, Vec3& p) const {
    const Tet& st = T_[s];
    Vec3 n{0, 0, 0}, c{0, 0, 0};
    bool hull = false;
    for (int k = 0; k < 4; ++k) {
        c = {c.x + P_[st[k]].x / 4, c.y + P_[st[k]].y / 4, c.z + P_[st[k]].z / 4};
        if (neighbour(s, k) != NONE) continue;
        hull = true;
        // The face opposite slot k, its area vector turned to that vertex.
        Vec3 f[3];
        int m = 0;
        for (int j = 0; j < 4; ++j)
            if (j != k) f[m++] = P_[st[j]];
        Vec3 a = cross(sub(f[1], f[0]), sub(f[2], f[0]));
        if (dot(a, sub(P_[st[k]], f[0])) < 0) a = {-a.x, -a.y, -a.z};
        const double l = std::sqrt(dot(a, a));
        if (l > 0) n = {n.x + a.x / l, n.y + a.y / l, n.z + a.z / l};
    }
    const double nl = std::sqrt(dot(n, n));
    if (!hull || !(nl > 0)) return false;
    double e = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) e += std::sqrt(dot(sub(P_[st[i]], P_[st[j]]), sub(P_[st[i]], P_[st[j]])));
    const double lift = 0.8 * (e / 6) / nl;
    p = {c.x + n.x * lift, c.y + n.y * lift, c.z + n.z * lift};
    return true;
}

// Grows `cells` across every inner outer face that p sees from outside or
// nearly edge-on (under 5 degrees), as a cavity grows around a point to
// insert, enclosing at most one vertex that may move. False when that
// leaves a single cell.
bool Mender::grow_from(const Vec3& p, std::vector<std::size_t>& cells) const {
    std::size_t last = cells.size();  // cells[0, last): the last set with a valid cone
    Cone& cone = const_cast<Cone&>(cone_);
    for (int step = 0; step < 12; ++step) {
        std::size_t enclosed = NONE;
        const std::size_t before = cells.size();
        if (!make_cone(cells, cone, &enclosed)) {
            // Past a fixed or a second enclosed vertex: the last valid set.
            cells.resize(last);
            return last > 1;
        }
        last = before;
        for (std::size_t i = 0; i < cone.tets.size(); ++i) {
            const Tet& t = cone.tets[i];
            const int k = cone.slot[i];
            const Vec3* q[4];
            for (int j = 0; j < 4; ++j) q[j] = j == k ? &p : &P_[t[j]];
            if (worst_cos(*q[0], *q[1], *q[2], *q[3]) <= hard_cos_ && orient_3d(*q[0], *q[1], *q[2], *q[3]) > 0)
                continue;
            // The cell this outer face belongs to, and the one across it.
            const auto owner = std::find_if(cells.begin(), cells.end(), [&](std::size_t x) { return T_[x] == t; });
            if (owner == cells.end()) continue;
            const std::size_t across = neighbour(*owner, k);
            if (across != NONE && std::find(cells.begin(), cells.end(), across) == cells.end())
                cells.push_back(across);
        }
        if (cells.size() == before) return before > 1;
        if (cells.size() > 64) break;
    }
    cells.resize(last);
    return last > 1;
}

// The point deepest inside the outer faces of `cells` (one enclosed vertex
// that may move allowed), if any.
std::optional<Vec3> Mender::deepest_of(const std::vector<std::size_t>& cells) {
    std::size_t enclosed = NONE;
    if (!make_cone(cells, cone_, &enclosed)) return std::nullopt;
    return kernel_of(cone_);
}

// The point deepest inside a cone's outer faces, given to the kernel search
// as it wants them: inside where orient_3d < 0.
std::optional<Vec3> Mender::kernel_of(const Cone& cone) {
    faces_.clear();
    for (std::size_t i = 0; i < cone.tets.size(); ++i) {
        Tet t = cone.tets[i];
        const int k = cone.slot[i];
        if (k != 3) std::swap(t[k], t[3]);
        else std::swap(t[0], t[1]);
        faces_.push_back({t[0], t[1], t[2]});
    }
    return kernel_point(P_, faces_);
}

// With `relocate`, a set enclosing one vertex that may move moves that
// vertex to the new point instead (none is added, none is lost).
bool Mender::insert(const std::vector<std::size_t>& in, std::size_t s, bool relocate) {
    const Tet st = T_[s];
    std::vector<std::size_t>& cells = cells_;
    cells.assign(in.begin(), in.end());
    Cone& cone = cone_;
    std::size_t moved = NONE;
    if (!make_cone(cells, cone, relocate ? &moved : nullptr)) return false;
    const Vec3 c{(P_[st[0]].x + P_[st[1]].x + P_[st[2]].x + P_[st[3]].x) / 4,
            (P_[st[0]].y + P_[st[1]].y + P_[st[2]].y + P_[st[3]].y) / 4,
            (P_[st[0]].z + P_[st[1]].z + P_[st[2]].z + P_[st[3]].z) / 4};
    frame(cone);
    double at_centroid = cone_cos(c), at_deep = 2.0;
    const bool centroid_ok = at_centroid < 2.0;
    std::optional<Vec3> deep;
    if (!centroid_ok) deep = kernel_of(cone);
    if (deep) at_deep = cone_cos(*deep);
    if (deep && !(at_deep < 2.0)) deep.reset();
    if (!centroid_ok && !deep) {
        // No such point: leave out the cells whose outer faces the centroid
        // sees from outside (never the sliver itself).
        for (int tries = 0;; ++tries) {
            std::size_t bad = NONE;
            for (std::size_t i = 0; i < cone.tets.size() && bad == NONE; ++i) {
                const Tet& t = cone.tets[i];
                const int kk = cone.slot[i];
                const Vec3* q[4];
                for (int j = 0; j < 4; ++j) q[j] = j == kk ? &c : &P_[t[j]];
                if (!(orient_3d(*q[0], *q[1], *q[2], *q[3]) > 0)) bad = i;
            }
            if (bad == NONE) break;
            const auto owner = std::find_if(cells.begin(), cells.end(),
                                            [&](std::size_t t) { return T_[t] == cone.tets[bad]; });
            if (tries > 8 || owner == cells.end() || *owner == s) return false;
            cells.erase(owner);
            if (!make_cone(cells, cone, relocate ? &moved : nullptr)) return false;
        }
        frame(cone);  // the cone changed
        at_centroid = cone_cos(c);
    }
    double old = -1.0, scale = 0;
    for (std::size_t t : cells) old = std::max(old, cos_of(T_[t]));
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) scale += std::sqrt(dot(sub(P_[st[i]], P_[st[j]]), sub(P_[st[i]], P_[st[j]])));
    scale /= 6;
    // From the centroid and from the deepest point; the better result wins.
    Vec3 p = c;
    double start = at_centroid;
    if (deep && (!centroid_ok || at_deep < at_centroid)) p = *deep, start = at_deep;
    const double got = place(cone, p, scale, start);
    if (!(got < old) || !(deg_of_cos(got) > deg_of_cos(old) + 0.1)) return false;
    {
        std::size_t before = 0;
        for (std::size_t t : cells) before += cos_of(T_[t]) > hard_cos_;
        if (under(cone, p) > before || !exactly_positive(cone, p)) return false;
    }
    for (std::size_t t : cells) kill(t);
    std::size_t w = moved;
    if (moved != NONE) {
        P_[moved] = p;
        ++stats_.moved;
    } else {
        w = P_.size();
        if (w >= 0xfffffffeu) throw std::length_error("mesh too large to improve");
        P_.push_back(p);
        vt_.emplace_back();
        hull_.push_back(0);
        vmark_.push_back(0);
        changed_.push_back(0);
        failed_.push_back(~std::uint64_t{0});
        ++stats_.inserted;
    }
    for (std::size_t i = 0; i < cone.tets.size(); ++i) {
        Tet t = cone.tets[i];
        t[cone.slot[i]] = w;
        enqueue(add(t));
    }
    return true;
}

// Replaces `cells` by `by` (positively oriented, filling the same region)
// when that raises their worst angle by more than 0.1 degrees and puts no
// more of them under 5 degrees.
bool Mender::replace(const std::vector<std::size_t>& cells, const std::vector<Tet>& by) {
    double old = -1.0, got = -1.0;
    std::size_t before = 0, after = 0;
    for (std::size_t t : cells) {
        const double c = cos_of(T_[t]);
        old = std::max(old, c);
        before += c > hard_cos_;
    }
    for (const Tet& t : by) {
        const double c = cos_of(t);
        got = std::max(got, c);
        after += c > hard_cos_;
    }
    // Better: a worst angle higher by more than 0.1 degrees, or the same
    // worst angle with fewer tetrahedra under 5 degrees.
    const bool higher = got < old && deg_of_cos(got) > deg_of_cos(old) + 0.1 && after <= before;
    if (!higher && !(got <= old && after < before)) return false;
    for (std::size_t t : cells) kill(t);
    for (const Tet& t : by) enqueue(add(t));
    ++stats_.flipped;
    return true;
}

// 2-3 flip of the face opposite slot k of s (shared with another
// tetrahedron): the three tetrahedra around the segment between the two
// apexes, each s with one vertex of the face replaced by the other apex.
bool Mender::flip_face(std::size_t s, int k) {
    const std::size_t n = neighbour(s, k);
    if (n == NONE) return false;
    const Tet a = T_[s];
    std::size_t e = NONE;
    for (std::size_t x : T_[n])
        if (!has(a, x)) e = x;
    if (e == NONE) return false;
    std::vector<Tet> by;
    for (int i = 0; i < 4; ++i) {
        if (i == k) continue;
        Tet t = a;
        t[i] = e;
        if (!(orient_3d(P_[t[0]], P_[t[1]], P_[t[2]], P_[t[3]]) > 0)) return false;
        by.push_back(t);
    }
    return replace({s, n}, by);
}

// 3-2 and 4-4 flips (and 5-6): the closed ring of tetrahedra around edge
// (u, v) becomes the fan of its link polygon from one apex, joined to u and
// to v; the best apex is tried. An edge on the boundary has no closed ring.
bool Mender::flip_edge(std::size_t u, std::size_t v) {
    std::vector<std::size_t> cells;
    ring(u, v, cells);
    if (cells.size() < 3 || cells.size() > 5) return false;
    std::vector<std::array<std::size_t, 2>> link;
    for (std::size_t t : cells) {
        std::array<std::size_t, 2> o{NONE, NONE};
        int m = 0;
        for (std::size_t x : T_[t])
            if (x != u && x != v && m < 2) o[m++] = x;
        if (m != 2) return false;
        link.push_back(o);
    }
    // Chain the link edges into one cycle through every ring tetrahedron.
    std::vector<std::size_t> poly{link[0][0], link[0][1]};
    std::vector<char> used(link.size(), 0);
    used[0] = 1;
    while (poly.size() < link.size()) {
        bool step = false;
        for (std::size_t i = 0; i < link.size() && !step; ++i) {
            if (used[i]) continue;
            if (link[i][0] == poly.back()) poly.push_back(link[i][1]), used[i] = step = true;
            else if (link[i][1] == poly.back()) poly.push_back(link[i][0]), used[i] = step = true;
        }
        if (!step) return false;
    }
    {
        std::size_t last = 0;
        while (last < used.size() && used[last]) ++last;
        if (last == used.size()) return false;
        const auto& l = link[last];
        if (!((l[0] == poly.back() && l[1] == poly[0]) || (l[1] == poly.back() && l[0] == poly[0]))) return false;
        std::vector<std::size_t> sorted = poly;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
    }
    double v_old = 0;
    for (std::size_t t : cells) v_old += orient_3d(P_[T_[t][0]], P_[T_[t][1]], P_[T_[t][2]], P_[T_[t][3]]);
    const std::size_t m = poly.size();
    std::vector<Tet> best, fan;
    double best_cos = 2.0;
    for (std::size_t apex = 0; apex < m; ++apex) {
        fan.clear();
        double worst = -1.0, v_new = 0;
        bool ok = true;
        for (std::size_t i = 1; i + 1 < m && ok; ++i) {
            const std::size_t a = poly[apex], b = poly[(apex + i) % m], c = poly[(apex + i + 1) % m];
            double o[2];
            for (int side = 0; side < 2 && ok; ++side) {
                Tet t{a, b, c, side == 0 ? u : v};
                o[side] = orient_3d(P_[t[0]], P_[t[1]], P_[t[2]], P_[t[3]]);
                if (o[side] == 0) ok = false;
                if (o[side] < 0) std::swap(t[0], t[1]);
                v_new += std::fabs(o[side]);
                worst = std::max(worst, cos_of(t));
                fan.push_back(t);
            }
            // u and v strictly on opposite sides of every fan triangle.
            if (ok) ok = (o[0] > 0) != (o[1] > 0);
        }
        if (ok && std::fabs(v_new - v_old) <= 1e-9 * v_old && worst < best_cos) {
            best_cos = worst;
            best = fan;
        }
    }
    return !best.empty() && replace(cells, best);
}

SliverStats Mender::run() {
    for (std::size_t t = 0; t < T_.size(); ++t)
        if (wanted(t)) queue_.push_back(t);
    stats_.slivers = queue_.size();
    if (queue_.empty()) return stats_;
    // Worst first.
    std::vector<std::pair<double, std::size_t>> order;
    for (std::size_t t : queue_) order.push_back({-cos_of(T_[t]), t});
    std::sort(order.begin(), order.end());
    queue_.clear();
    for (const auto& [c, t] : order) queue_.push_back(t);

    vt_.assign(P_.size(), {});
    for (std::size_t t = 0; t < T_.size(); ++t)
        for (std::size_t v : T_[t]) vt_[v].push_back(static_cast<std::uint32_t>(t));
    hull_.assign(P_.size(), -1);
    if (T_.size() >= HULL) throw std::length_error("mesh too large to improve");
    adj_.assign(4 * T_.size(), UNKNOWN);
    tmark_.assign(T_.size(), 0);
    vmark_.assign(P_.size(), 0);
    changed_.assign(P_.size(), 0);
    failed_.assign(P_.size(), ~std::uint64_t{0});
    std::fill(hull_.begin(), hull_.begin() + static_cast<std::ptrdiff_t>(std::min(n_boundary_, hull_.size())), 1);

    std::size_t budget = 6 * queue_.size() + 16;
    queued_.assign(T_.size(), 0);
    for (std::size_t t : queue_) queued_[t] = 1;
    for (std::size_t head = 0; head < queue_.size() && budget > 0; ++head) {
        const std::size_t s = queue_[head];
        queued_[s] = 0;
        if (!wanted(s) || forced(s)) continue;
        --budget;
        // Relocating a vertex that may move costs no new vertex: first.
        bool done = false;
        const Tet st = T_[s];
        for (std::size_t v : st)
            if (!done && v >= n_fixed_ && !on_hull(v) && smooth(v)) done = !wanted(s);
        if (done) continue;
        if (!wanted(s)) continue;
        // On the boundary: a set grown around a point off the surface, then
        // grown again around the point deepest inside that set (among
        // neighbours as flat as the sliver, the sets below end in the same
        // thin layer).
        std::vector<std::size_t> star;
        if (Vec3 lift; lift_point(s, lift)) {
            star.assign(1, s);
            if (grow_from(lift, star) && insert(star, s, true)) continue;
            if (!wanted(s)) continue;
            if (star.size() > 1)
                if (const auto deep = deepest_of(star); deep && grow_from(*deep, star) && insert(star, s, true))
                    continue;
            if (!wanted(s)) continue;
        }
        // Two boundary faces on either side of a nearly flat boundary edge:
        // the sliver spans both, so no point inside it helps. The cone over
        // the ring of the opposite (inner) edge gives each face its own
        // tetrahedron with the new point.
        {
            int hk[4], nh = 0;
            for (int k = 0; k < 4; ++k)
                if (neighbour(s, k) == NONE) hk[nh++] = k;
            if (nh == 2) {
                std::vector<std::size_t> around;
                ring(st[hk[0]], st[hk[1]], around);
                if (insert(around, s)) continue;
                if (!wanted(s)) continue;
                // The ring and its face neighbours: the inner edge lies on
                // the surface, so the ring alone lets the point rise only a
                // little; a vertex that may move enclosed by the wider set
                // goes there instead.
                const std::size_t n0 = around.size();
                add_neighbours(around, 0);
                if (around.size() > n0 && insert(around, s, true)) continue;
                if (!wanted(s)) continue;
            }
        }
        // The sliver and its face neighbours.
        std::vector<std::size_t> cells{s};
        for (int k = 0; k < 4; ++k)
            if (const std::size_t n = neighbour(s, k); n != NONE) cells.push_back(n);
        if (insert(cells, s)) continue;
        // Every tetrahedron around one of the sliver's thin edges, thinnest
        // first: the new point then has the whole angle around the edge to
        // share out. Then with the face neighbours too.
        double ec[6];
        edge_cos(P_[st[0]], P_[st[1]], P_[st[2]], P_[st[3]], ec);
        int order[6] = {0, 1, 2, 3, 4, 5};
        std::sort(order, order + 6, [&](int x, int y) { return ec[x] > ec[y] || (ec[x] == ec[y] && x < y); });
        bool ok = false;
        for (int i = 0; i < 2 && !ok && ec[order[i]] > target_cos_; ++i) {
            std::vector<std::size_t> around;
            ring(st[EDGE[order[i]][0]], st[EDGE[order[i]][1]], around);
            ok = insert(around, s);
            if (!ok) {
                for (std::size_t c : cells)
                    if (std::find(around.begin(), around.end(), c) == around.end()) around.push_back(c);
                ok = insert(around, s);
            }
        }
        if (ok) continue;
        // A wider ring: the neighbours' neighbours too.
        const std::size_t n1 = cells.size();
        add_neighbours(cells, 1);
        if (cells.size() > n1 && insert(cells, s)) continue;
        // Past the poor faces of the first ring.
        cells.resize(n1);
        grow(cells);
        if (cells.size() > n1 && insert(cells, s)) continue;
        // Every tetrahedron at one of the sliver's vertices, then at both
        // ends of its thinnest edge: at the surface (a sliver spanning two
        // nearly coplanar boundary faces, or next to a poor one) the sets
        // above end in thin outer faces, while a vertex's whole star ends in
        // its link and the boundary faces at it, which a point inside sees
        // well.
        for (int i = 0; i < 4 && !ok; ++i) {
            star.assign(vt_[st[i]].begin(), vt_[st[i]].end());
            ok = star.size() <= 48 && insert(star, s);
        }
        if (ok || !wanted(s)) continue;
        star.assign(vt_[st[EDGE[order[0]][0]]].begin(), vt_[st[EDGE[order[0]][0]]].end());
        for (std::uint32_t t : vt_[st[EDGE[order[0]][1]]])
            if (std::find(star.begin(), star.end(), t) == star.end()) star.push_back(t);
        if (star.size() <= 64 && insert(star, s)) continue;
        // No point helps (at the surface, between thin boundary faces):
        // flips of the sliver's inner faces and edges, which keep every
        // boundary face, thinnest edge first.
        if (!wanted(s)) continue;
        bool flipped = false;
        for (int k = 0; k < 4 && !flipped; ++k) flipped = flip_face(s, k);
        for (int i = 0; i < 6 && !flipped && wanted(s); ++i)
            flipped = flip_edge(st[EDGE[order[i]][0]], st[EDGE[order[i]][1]]);
    }
    std::size_t w = 0;
    for (std::size_t r = 0; r < T_.size(); ++r)
        if (T_[r][0] != NONE) T_[w++] = T_[r];
    T_.resize(w);
    for (std::size_t t = 0; t < T_.size(); ++t)
        if (wanted(t)) ++stats_.left;
    return stats_;
}

}  // namespace

double min_dihedral_deg(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
    return deg_of_cos(worst_cos(a, b, c, d));
}

SliverStats remove_slivers(std::vector<Vec3>& points, std::vector<Tet>& tets, std::size_t n_boundary,
                           std::size_t n_fixed, double target_deg) {
    for (const Tet& t : tets)
        for (std::size_t v : t)
            if (v >= points.size()) throw std::out_of_range("tetrahedron vertex index out of range");
    Mender m(points, tets, n_boundary, n_fixed, target_deg);
    return m.run();
}

}  // namespace tessara::volume
