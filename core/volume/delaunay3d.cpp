// Delaunay3D: the store, its editing operations and the construction driver
// (initial tetrahedron, insertion order, the Bowyer-Watson kernel).
#include "core/volume/delaunay3d.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/volume/bowyer_watson.hpp"
#include "core/volume/farthest_pair.hpp"
#include "core/volume/hilbert_order.hpp"
#include "core/volume/keys.hpp"
#include "core/volume/predicates3d.hpp"

namespace tessara::volume {

using predicates3d::in_sphere;
using predicates3d::orient_3d;

namespace {

// Below this many points the given insertion order is used directly. Above
// it the curve order with ties broken by rank is the cheaper one even for a
// few hundred points (the given order's walks and tie rules cost more than
// the sort); recovery's small cavity sets stay in the given order.
constexpr std::size_t SPATIAL_ORDER_MIN_POINTS = 64;

bool finite_point(const Vec3& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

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


std::optional<std::array<std::size_t, 4>> initial_tetrahedron(const std::vector<Vec3>& points,
                                                              const std::vector<std::size_t>& ids) {
    if (ids.size() < 4) return std::nullopt;
    const PointPair fp = farthest_pair(points, ids);
    std::size_t A = fp.a, B = fp.b;
    if (fp.dist2 == 0.0) A = ids[0], B = ids[1];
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
    if (n >= std::size_t{bowyer_watson::DEAD}) throw std::length_error("too many points to tetrahedralise");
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
        bowyer_watson::Kernel k(xyz.data(), back.size(), rank.data(), initial);
        k.reserve(back.size());
        k.set_extent(lo, hi);
        k.detect_lattice(nullptr, back.size());
        bool complete = true;
        for (std::size_t v = 4; v < back.size() && complete; ++v)
            complete = k.insert(static_cast<std::uint32_t>(v)) == bowyer_watson::Kernel::Result::inserted;
        if (complete) {
            k.export_to(tets, dead_, free_tets, &back);
            return;
        }
    }
    std::vector<double> xyz(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        xyz[3 * i] = points[i].x, xyz[3 * i + 1] = points[i].y, xyz[3 * i + 2] = points[i].z;
    }
    bowyer_watson::Kernel k(xyz.data(), n, nullptr, tets);
    k.reserve(ids.size());
    k.set_extent(lo, hi);
    k.detect_lattice(ids.data(), ids.size());
    k.setup_grid(ids);
    for (std::size_t i : ids) {
        if (i == A || i == B || i == C || i == D) continue;
        // The faces were checked to pair up before anything changed.
        if (k.insert(static_cast<std::uint32_t>(i)) == bowyer_watson::Kernel::Result::failed)
            throw std::logic_error("Delaunay3D: cavity faces did not pair up");
    }
    k.export_to(tets, dead_, free_tets, nullptr);
}

}  // namespace tessara::volume
