#include "core/volume/volume.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/error.hpp"
#include "core/predicates/predicates.hpp"
#include "core/volume/aabb_bvh.hpp"
#include "core/volume/bcc.hpp"
#include "core/volume/boundary_recovery.hpp"
#include "core/volume/delaunay3d.hpp"
#include "core/volume/keys.hpp"
#include "core/volume/mesh_improve.hpp"
#include "core/volume/predicates3d.hpp"

namespace tessara::volume {

using predicates3d::orient_3d;

namespace {

// Beyond this many lattice points a call would exhaust memory long before it
// finished; such a target length is refused up front.
constexpr double MAX_LATTICE_POINTS = 2e7;

double signed_volume(const std::vector<Vec3>& P, const Tet& t) {
    return orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) / 6;
}

void orient_positive_swap_last(const std::vector<Vec3>& P, std::vector<Tet>& tets) {
    for (Tet& t : tets)
        if (signed_volume(P, t) < 0) std::swap(t[2], t[3]);
}

std::array<FaceKey, 4> faces_of(const Tet& t) {
    return {face_key(t[1], t[2], t[3]), face_key(t[0], t[2], t[3]), face_key(t[0], t[1], t[3]),
            face_key(t[0], t[1], t[2])};
}

// Rejected tetrahedra that touch the boundary, whose interior vertices are
// inside, whose centroid has a winding number near one and that share a face
// with the kept set close gaps the centroid test leaves along the boundary.
void readmit(const std::vector<Vec3>& P, std::size_t n_b, const std::vector<Tet>& all, std::vector<Tet>& kept,
             const TriangleBvh& bvh) {
    std::unordered_set<FaceKey, KeyHash> F;
    std::unordered_set<TetKey, KeyHash> K;
    for (const Tet& t : kept) {
        K.insert(tet_key(t));
        for (const FaceKey& f : faces_of(t)) F.insert(f);
    }
    for (const Tet& t : all) {
        if (K.count(tet_key(t))) continue;
        if (t[0] >= n_b && t[1] >= n_b && t[2] >= n_b && t[3] >= n_b) continue;
        bool inner_ok = true;
        for (std::size_t v : t) {
            if (v >= n_b && !point_inside_boundary(P[v], bvh)) {
                inner_ok = false;
                break;
            }
        }
        if (!inner_ok) continue;
        const double w = std::fabs(bvh.winding_number(tet_centroid(t, P)));
        if (!(w > 0.3 && w < 1.7)) continue;
        for (const FaceKey& f : faces_of(t)) {
            if (F.count(f)) {
                kept.push_back(t);
                break;
            }
        }
    }
}

// Of two kept tetrahedra where one contains the other's centroid, drops the
// larger (the later one on equal volume), comparing only tetrahedra whose
// centroids lie in neighbouring grid cells.
void remove_overlaps(const std::vector<Vec3>& P, std::vector<Tet>& kept) {
    const std::size_t n = kept.size();
    std::vector<double> longest;
    for (std::size_t i = 0; i < std::min<std::size_t>(200, n); ++i) {
        const Tet& t = kept[i];
        double m = 0;
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b) {
                const Vec3 &p = P[t[a]], &q = P[t[b]];
                const double x = p.x - q.x, y = p.y - q.y, z = p.z - q.z;
                m = std::max(m, std::sqrt(x * x + y * y + z * z));
            }
        longest.push_back(m);
    }
    std::sort(longest.begin(), longest.end());
    const double cell = 2 * longest[longest.size() / 2];
    if (!(cell > 0) || !std::isfinite(cell)) return;
    const double inv = 1.0 / cell;
    std::vector<Vec3> cen(n), lo(n), hi(n);
    std::vector<double> vol(n);
    for (std::size_t i = 0; i < n; ++i) {
        cen[i] = tet_centroid(kept[i], P);
        vol[i] = std::fabs(signed_volume(P, kept[i]));
        lo[i] = hi[i] = P[kept[i][0]];
        for (int k = 1; k < 4; ++k) {
            const Vec3& q = P[kept[i][k]];
            lo[i] = {std::min(lo[i].x, q.x), std::min(lo[i].y, q.y), std::min(lo[i].z, q.z)};
            hi[i] = {std::max(hi[i].x, q.x), std::max(hi[i].y, q.y), std::max(hi[i].z, q.z)};
        }
    }
    // A point strictly inside a tetrahedron lies in its bounding box: the
    // box test spares the exact orientations for almost every pair.
    auto contains = [&](std::size_t t, const Vec3& c) {
        return c.x >= lo[t].x && c.x <= hi[t].x && c.y >= lo[t].y && c.y <= hi[t].y && c.z >= lo[t].z &&
               c.z <= hi[t].z && point_in_tet(c, kept[t], P);
    };
    auto cell_of = [&](double x) {
        const double f = std::floor(x * inv);
        return static_cast<std::int64_t>(std::clamp(f, -4e18, 4e18));
    };
    using CellKey = std::array<std::int64_t, 3>;
    struct CellHash {
        std::size_t operator()(const CellKey& k) const {
            return static_cast<std::size_t>(mix64(static_cast<std::uint64_t>(k[0]) ^
                                                  mix64(static_cast<std::uint64_t>(k[1]) ^
                                                        mix64(static_cast<std::uint64_t>(k[2])))));
        }
    };
    std::unordered_map<CellKey, std::vector<std::size_t>, CellHash> grid;
    std::vector<CellKey> order;  // cells in first-seen order: deterministic
    for (std::size_t i = 0; i < n; ++i) {
        const CellKey k{cell_of(cen[i].x), cell_of(cen[i].y), cell_of(cen[i].z)};
        auto [it, fresh] = grid.try_emplace(k);
        if (fresh) order.push_back(k);
        it->second.push_back(i);
    }
    std::vector<char> removed(n, 0);
    for (const CellKey& k : order) {
        const auto& here = grid[k];
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    auto it = grid.find({k[0] + dx, k[1] + dy, k[2] + dz});
                    if (it == grid.end()) continue;
                    for (std::size_t i : here) {
                        if (removed[i]) continue;
                        for (std::size_t j : it->second) {
                            if (j <= i || removed[j]) continue;
                            if (contains(j, cen[i]) || contains(i, cen[j])) {
                                if (!(vol[i] >= vol[j])) removed[j] = 1;
                                else removed[i] = 1;
                            }
                        }
                    }
                }
    }
    std::vector<Tet> out;
    for (std::size_t i = 0; i < n; ++i)
        if (!removed[i]) out.push_back(kept[i]);
    kept = std::move(out);
}

}  // namespace

VolumeOutput mesh_boundary_only(const VolumeInput& in) {
    Delaunay3D d(in.boundary_vertices);
    const auto all = d.extract_tets();
    const TriangleBvh bvh(boundary_triangles_of(in.boundary_vertices, in.boundary_triangles));
    VolumeOutput out;
    out.tetrahedra = filter_tets_inside_boundary(all, in.boundary_vertices, bvh);
    orient_positive_swap_last(in.boundary_vertices, out.tetrahedra);
    return out;
}

VolumeOutput mesh_volume_delaunay(const VolumeInput& in) {
    const std::size_t n_b = in.boundary_vertices.size();
    const double h = in.target_edge_length;
    const auto lattice = bcc_interior_points(in.boundary_vertices, in.boundary_triangles, h);
    if (lattice.empty()) return mesh_boundary_only(in);

    std::vector<Vec3> points = in.boundary_vertices;
    points.insert(points.end(), lattice.begin(), lattice.end());
    Delaunay3D d(points);
    const RecoveryResult rec = recover_faces(d, in.boundary_triangles);
    const TriangleBvh bvh(boundary_triangles_of(in.boundary_vertices, in.boundary_triangles));
    const auto all = d.extract_tets();
    std::vector<Tet> kept = filter_tets_inside_boundary(all, points, bvh);
    readmit(points, n_b, all, kept, bvh);
    if (kept.empty()) return mesh_boundary_only(in);
    if (rec.faces_recovered > 0 && kept.size() >= 2) remove_overlaps(points, kept);
    orient_positive_swap_last(points, kept);
    improve_mesh(points, kept, n_b, in.boundary_vertices, in.boundary_triangles, 10, h);
    // Where a boundary triangle stayed missing, flips and splits near it can
    // produce tetrahedra across it; no output tetrahedron may have its
    // centroid outside, so the inside test runs again (dropping tetrahedra
    // keeps the rest conforming and positively oriented).
    if (rec.faces_failed > 0) kept = filter_tets_inside_boundary(kept, points, bvh);

    VolumeOutput out;
    out.interior_vertices.assign(points.begin() + static_cast<std::ptrdiff_t>(n_b), points.end());
    out.tetrahedra = std::move(kept);
    out.boundary_recovery_stats.faces_recovered = rec.faces_recovered;
    out.boundary_recovery_stats.faces_failed = rec.faces_failed;
    return out;
}

VolumeOutput mesh_volume(const VolumeInput& in) {
    const std::size_t n_b = in.boundary_vertices.size();
    if (n_b < 4)
        throw MesherError::invalid_input("boundary_vertices must have at least 4 vertices, got " +
                                         std::to_string(n_b));
    if (in.boundary_triangles.empty()) throw MesherError::invalid_input("boundary_triangles must not be empty");
    const double h = in.target_edge_length;
    if (!(h > 0))
        throw MesherError::invalid_input("target_edge_length must be positive, got " + format_number(h));
    for (std::size_t i = 0; i < in.boundary_triangles.size(); ++i) {
        for (std::size_t v : in.boundary_triangles[i]) {
            if (v >= n_b)
                throw MesherError::invalid_input("boundary_triangles[" + std::to_string(i) + "] contains index " +
                                                 std::to_string(v) + " but there are only " +
                                                 std::to_string(n_b) + " vertices");
        }
    }
    // Beyond the checks above: coordinates the exact predicates can order,
    // and a lattice that fits in memory.
    double ext[3] = {0, 0, 0};
    Vec3 lo = in.boundary_vertices[0], hi = lo;
    for (std::size_t i = 0; i < n_b; ++i) {
        const Vec3& p = in.boundary_vertices[i];
        for (double x : {p.x, p.y, p.z}) {
            if (!std::isfinite(x))
                throw MesherError::invalid_input("boundary_vertices[" + std::to_string(i) +
                                                 "] has a non-finite coordinate");
            if (std::fabs(x) > predicates::MAX_COORDINATE)
                throw MesherError::invalid_input("boundary_vertices[" + std::to_string(i) +
                                                 "] has a coordinate beyond the supported range");
        }
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    ext[0] = hi.x - lo.x, ext[1] = hi.y - lo.y, ext[2] = hi.z - lo.z;
    const double s = (h + h) / 1.7320508075688772;
    double cells = 2;
    for (double e : ext) cells *= std::max(0.0, e - h) / s + 1;
    if (!(cells <= MAX_LATTICE_POINTS))
        throw MesherError::invalid_input("target_edge_length " + format_number(h) +
                                         " is too small for the boundary's extent");
    return mesh_volume_delaunay(in);
}

}  // namespace tessara::volume
