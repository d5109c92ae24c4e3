#include "core/volume/volume.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <optional>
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
#include "core/volume/sliver.hpp"
#include "core/volume/steiner.hpp"

namespace tessara::volume {

using predicates3d::orient_3d;

namespace {

// Beyond this many lattice candidates (points of the lattice over the
// bounding box) a call would exhaust memory long before it finished; such a
// target length is refused up front.
constexpr double MAX_LATTICE_POINTS = 2e7;

double signed_volume(const std::vector<Vec3>& P, const Tet& t) {
    return orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]) / 6;
}


std::array<FaceKey, 4> faces_of(const Tet& t) {
    return {face_key(t[1], t[2], t[3]), face_key(t[0], t[2], t[3]), face_key(t[0], t[1], t[3]),
            face_key(t[0], t[1], t[2])};
}

struct PairHash {
    std::size_t operator()(const std::pair<std::size_t, std::size_t>& e) const {
        return static_cast<std::size_t>(mix64(e.first ^ mix64(e.second)));
    }
};

// Inside by the winding number of consistently wound pieces: an odd number
// of pieces around the point (a cavity's piece inside the outer one makes
// two).
bool inside_by_winding(double w) {
    const double f = std::fmod(std::fabs(w), 2.0);
    return f > 0.3 && f < 1.7;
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
        if (!inside_by_winding(bvh.winding_number(tet_centroid(t, P)))) continue;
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

// Each connected piece of the surface (triangles joined across edges with
// exactly two triangles) wound consistently and with positive enclosed
// volume, so the winding number counts the pieces around a point whatever
// winding the caller handed in.
std::vector<Tri> orient_pieces(const std::vector<Vec3>& V, const std::vector<Tri>& tris) {
    std::vector<Tri> out = tris;
    const std::size_t n = tris.size();
    std::unordered_map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>, PairHash> edges;
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            const std::size_t a = tris[i][k], b = tris[i][(k + 1) % 3];
            edges[{std::min(a, b), std::max(a, b)}].push_back(i);
        }
    auto has_directed = [](const Tri& t, std::size_t a, std::size_t b) {
        for (int k = 0; k < 3; ++k)
            if (t[k] == a && t[(k + 1) % 3] == b) return true;
        return false;
    };
    std::vector<char> seen(n, 0);
    std::vector<std::size_t> piece, stack;
    for (std::size_t s = 0; s < n; ++s) {
        if (seen[s]) continue;
        piece.clear();
        stack = {s};
        seen[s] = 1;
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            piece.push_back(i);
            for (int k = 0; k < 3; ++k) {
                const std::size_t a = out[i][k], b = out[i][(k + 1) % 3];
                const auto& across = edges[{std::min(a, b), std::max(a, b)}];
                if (across.size() != 2) continue;
                const std::size_t j = across[0] == i ? across[1] : across[0];
                if (seen[j]) continue;
                seen[j] = 1;
                // Consistent neighbours run the shared edge the other way.
                if (has_directed(out[j], a, b)) std::swap(out[j][1], out[j][2]);
                stack.push_back(j);
            }
        }
        double vol = 0;
        for (std::size_t i : piece) {
            const Vec3 &a = V[out[i][0]], &b = V[out[i][1]], &c = V[out[i][2]];
            vol += a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x);
        }
        if (vol < 0)
            for (std::size_t i : piece) std::swap(out[i][1], out[i][2]);
    }
    return out;
}

// Once every boundary triangle is a face of the tetrahedralisation the
// triangles split the hull into closed regions: walking from the hull
// outside, each boundary face crossed flips inside and outside (a triangle
// given twice flips twice). Exact and independent of winding. Returns no
// result when a triangle is not a face (its region would leak), when the
// parities disagree (the boundary is not closed) or a live slot is not
// reached.
std::optional<std::vector<Tet>> inside_by_parity(const Delaunay3D& d, const std::vector<Tri>& tris) {
    std::unordered_map<FaceKey, int, KeyHash> mult;
    // Only faces on the triangles' vertices can be triangles: the others
    // skip the lookup.
    std::vector<char> on_surface(d.points.size(), 0);
    for (const Tri& t : tris) {
        ++mult[face_key(t[0], t[1], t[2])];
        for (std::size_t v : t)
            if (v < on_surface.size()) on_surface[v] = 1;
    }
    auto surface_face = [&](const std::array<std::size_t, 3>& f) {
        for (std::size_t v : f)
            if (v >= on_surface.size() || !on_surface[v]) return false;
        return true;
    };
    const std::size_t n = d.tets.size();
    {
        std::unordered_set<FaceKey, KeyHash> present;
        for (std::size_t t = 0; t < n; ++t) {
            if (!d.is_live(t)) continue;
            for (int k = 0; k < 4; ++k) {
                const auto f = tet_face(d.tets[t], k);
                if (!surface_face(f)) continue;
                const FaceKey key = face_key(f[0], f[1], f[2]);
                if (mult.count(key)) present.insert(key);
            }
        }
        if (present.size() != mult.size()) return std::nullopt;
    }
    std::vector<signed char> parity(n, -1);
    std::vector<std::size_t> stack;
    for (std::size_t t = 0; t < n; ++t)
        if (d.is_live(t) && d.tets[t].is_ghost()) {
            parity[t] = 0;
            stack.push_back(t);
        }
    while (!stack.empty()) {
        const std::size_t t = stack.back();
        stack.pop_back();
        const DelaunayTet& r = d.tets[t];
        for (int k = 0; k < 4; ++k) {
            const std::size_t nb = r.neighbors[k];
            if (nb == NONE || !d.is_live(nb)) continue;
            const auto f = tet_face(r, k);
            int flips = 0;
            if (surface_face(f)) {
                const auto it = mult.find(face_key(f[0], f[1], f[2]));
                if (it != mult.end()) flips = it->second;
            }
            const signed char p = static_cast<signed char>((parity[t] + flips) & 1);
            if (parity[nb] < 0) {
                parity[nb] = p;
                stack.push_back(nb);
            } else if (parity[nb] != p) {
                return std::nullopt;
            }
        }
    }
    std::vector<Tet> out;
    for (std::size_t t = 0; t < n; ++t) {
        if (!d.is_live(t)) continue;
        if (parity[t] < 0) return std::nullopt;
        if (parity[t] == 1 && !d.tets[t].is_ghost()) out.push_back(d.tets[t].vertices);
    }
    return out;
}

// Input triangles that are not covered by `tets`: covered means a face of
// exactly one tetrahedron, or both halves covered when improvement split one
// of its edges.
std::size_t count_uncovered(const std::vector<Tet>& tets, const std::vector<Tri>& tris,
                            const std::vector<EdgeSplit>& splits, std::size_t n_points, std::size_t n_b) {
    // Only faces on boundary vertices and split points can cover a triangle
    // or a piece of one: those alone are counted, in a sorted list.
    std::vector<char> surface(n_points, 0);
    std::fill(surface.begin(), surface.begin() + static_cast<std::ptrdiff_t>(std::min(n_b, n_points)), 1);
    for (const EdgeSplit& s : splits)
        if (s.w < n_points) surface[s.w] = 1;
    std::vector<FaceKey> on_surface;
    for (const Tet& t : tets)
        for (const FaceKey& f : faces_of(t))
            if (f[2] < n_points && surface[f[0]] && surface[f[1]] && surface[f[2]]) on_surface.push_back(f);
    std::sort(on_surface.begin(), on_surface.end());
    auto face_count = [&](const FaceKey& k) {
        const auto r = std::equal_range(on_surface.begin(), on_surface.end(), k);
        return static_cast<int>(r.second - r.first);
    };
    // Edge -> (position in the split order, new vertex). A piece is cut by
    // the earliest split among its edges: its other edges were split later.
    std::unordered_map<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, std::size_t>, PairHash> split_at;
    for (std::size_t i = 0; i < splits.size(); ++i)
        split_at.emplace(std::make_pair(std::min(splits[i].u, splits[i].v), std::max(splits[i].u, splits[i].v)),
                         std::make_pair(i, splits[i].w));
    std::size_t missing = 0;
    std::vector<std::array<std::size_t, 3>> work;
    for (const Tri& tri : tris) {
        work.assign(1, {tri[0], tri[1], tri[2]});
        bool ok = true;
        while (ok && !work.empty()) {
            const auto f = work.back();
            work.pop_back();
            const int c = face_count(face_key(f[0], f[1], f[2]));
            if (c == 1) continue;
            ok = false;
            if (c != 0) break;
            int cut = -1;
            std::size_t first = NONE, w = NONE;
            for (int k = 0; k < 3; ++k) {
                const std::size_t a = f[k], b = f[(k + 1) % 3];
                const auto s = split_at.find({std::min(a, b), std::max(a, b)});
                if (s != split_at.end() && s->second.first < first) {
                    first = s->second.first;
                    w = s->second.second;
                    cut = k;
                }
            }
            if (cut < 0) break;
            const std::size_t a = f[cut], b = f[(cut + 1) % 3], o = f[(cut + 2) % 3];
            work.push_back({a, w, o});
            work.push_back({w, b, o});
            ok = true;
        }
        missing += !ok;
    }
    return missing;
}

struct Prepared {
    std::vector<std::size_t> used;  // boundary vertices some triangle uses, ascending
    std::vector<Tri> oriented;      // the triangles, each piece wound outward
    Vec3 lo, hi;                    // box of the used vertices
};

Prepared prepare(const VolumeInput& in, std::vector<Tri> oriented = {}) {
    Prepared p;
    std::vector<char> flag(in.boundary_vertices.size(), 0);
    for (const Tri& t : in.boundary_triangles)
        for (std::size_t v : t) flag[v] = 1;
    for (std::size_t i = 0; i < flag.size(); ++i)
        if (flag[i]) p.used.push_back(i);
    p.oriented = oriented.empty() ? orient_pieces(in.boundary_vertices, in.boundary_triangles) : std::move(oriented);
    p.lo = p.hi = in.boundary_vertices[p.used[0]];
    for (std::size_t i : p.used) {
        const Vec3& q = in.boundary_vertices[i];
        p.lo = {std::min(p.lo.x, q.x), std::min(p.lo.y, q.y), std::min(p.lo.z, q.z)};
        p.hi = {std::max(p.hi.x, q.x), std::max(p.hi.y, q.y), std::max(p.hi.z, q.z)};
    }
    return p;
}

// The common pipeline: Delaunay over the used boundary vertices and `lattice`,
// recovery, selection of the inside; indices of the result are global
// (boundary vertex i is i, lattice point k is n_b + k).
struct Selected {
    std::vector<Tet> tets;
    RecoveryResult rec;
    bool exact = false;  // selected by the parity of the recovered boundary
    std::size_t n_fixed = 0;  // boundary vertices and lattice points: never moved
};

// Lattice points strictly inside the sphere through a triangle's corners
// centred in its plane: while such a point exists the triangle need not be
// a Delaunay face, and with none (and no boundary vertex) inside it is one.
// A nearly flat triangle (largest angle over 150 degrees) has a sphere far
// larger than itself; for it the sphere on its longest edge is cleared,
// which frees the edge, so no wide void opens beside a thin sliver of wall.
// Lattice points are bucketed by cells of the lattice's spacing, so each
// sphere visits only the points near it. `widen` scales every sphere's
// radius (1: the sphere itself).
void drop_encroaching(const std::vector<Vec3>& V, const std::vector<Tri>& tris, std::vector<Vec3>& lattice,
                      double widen) {
    if (tris.empty() || lattice.empty()) return;
    struct Ball {
        Vec3 c;
        double r2;
    };
    std::vector<Ball> balls;
    balls.reserve(tris.size());
    double mean_r = 0;
    for (const Tri& t : tris) {
        const Vec3 &a = V[t[0]], &b = V[t[1]], &c = V[t[2]];
        const Vec3 ab{b.x - a.x, b.y - a.y, b.z - a.z}, ac{c.x - a.x, c.y - a.y, c.z - a.z};
        const Vec3 bc{c.x - b.x, c.y - b.y, c.z - b.z};
        const Vec3 n{ab.y * ac.z - ab.z * ac.y, ab.z * ac.x - ab.x * ac.z, ab.x * ac.y - ab.y * ac.x};
        const double nn = n.x * n.x + n.y * n.y + n.z * n.z;
        const double lab = ab.x * ab.x + ab.y * ab.y + ab.z * ab.z, lac = ac.x * ac.x + ac.y * ac.y + ac.z * ac.z;
        const double lbc = bc.x * bc.x + bc.y * bc.y + bc.z * bc.z;
        const double l2 = std::max({lab, lac, lbc});
        Ball ball{};
        bool circum = nn > 0;
        if (circum) {
            // Circumcentre: a + (|ac|^2 (n x ab) + |ab|^2 (ac x n)) / (2 |n|^2).
            const Vec3 nab{n.y * ab.z - n.z * ab.y, n.z * ab.x - n.x * ab.z, n.x * ab.y - n.y * ab.x};
            const Vec3 acn{ac.y * n.z - ac.z * n.y, ac.z * n.x - ac.x * n.z, ac.x * n.y - ac.y * n.x};
            const Vec3 o{(lac * nab.x + lab * acn.x) / (2 * nn), (lac * nab.y + lab * acn.y) / (2 * nn),
                         (lac * nab.z + lab * acn.z) / (2 * nn)};
            ball = {{a.x + o.x, a.y + o.y, a.z + o.z}, o.x * o.x + o.y * o.y + o.z * o.z};
            circum = ball.r2 <= l2;
        }
        if (!circum) {
            const Vec3 &p = l2 == lab ? a : l2 == lac ? a : b, &q = l2 == lab ? b : c;
            ball = {{(p.x + q.x) / 2, (p.y + q.y) / 2, (p.z + q.z) / 2}, l2 / 4};
        }
        ball.r2 *= widen * widen;
        if (!(ball.r2 > 0) || !std::isfinite(ball.r2)) continue;
        balls.push_back(ball);
        mean_r += std::sqrt(ball.r2);
    }
    if (balls.empty()) return;
    mean_r /= double(balls.size());
    const double inv = 1.0 / mean_r;
    if (!std::isfinite(inv)) return;
    auto cell_of = [&](double x) {
        return static_cast<std::int64_t>(std::clamp(std::floor(x * inv), -4e18, 4e18));
    };
    std::unordered_map<FaceKey, std::vector<std::size_t>, KeyHash> grid;
    auto key = [](std::int64_t x, std::int64_t y, std::int64_t z) {
        return FaceKey{static_cast<std::size_t>(x), static_cast<std::size_t>(y), static_cast<std::size_t>(z)};
    };
    for (std::size_t i = 0; i < lattice.size(); ++i)
        grid[key(cell_of(lattice[i].x), cell_of(lattice[i].y), cell_of(lattice[i].z))].push_back(i);
    std::vector<char> drop(lattice.size(), 0);
    for (const Ball& b : balls) {
        const double r = std::sqrt(b.r2);
        const std::int64_t x0 = cell_of(b.c.x - r), x1 = cell_of(b.c.x + r), y0 = cell_of(b.c.y - r),
                           y1 = cell_of(b.c.y + r), z0 = cell_of(b.c.z - r), z1 = cell_of(b.c.z + r);
        // A ball over very many cells (a huge sphere) scans the points instead.
        if (double(x1 - x0 + 1) * double(y1 - y0 + 1) * double(z1 - z0 + 1) > double(lattice.size())) {
            for (std::size_t i = 0; i < lattice.size(); ++i) {
                const Vec3& q = lattice[i];
                const double x = q.x - b.c.x, y = q.y - b.c.y, z = q.z - b.c.z;
                if (x * x + y * y + z * z < b.r2) drop[i] = 1;
            }
            continue;
        }
        for (std::int64_t cx = x0; cx <= x1; ++cx)
            for (std::int64_t cy = y0; cy <= y1; ++cy)
                for (std::int64_t cz = z0; cz <= z1; ++cz) {
                    const auto it = grid.find(key(cx, cy, cz));
                    if (it == grid.end()) continue;
                    for (std::size_t i : it->second) {
                        const Vec3& q = lattice[i];
                        const double x = q.x - b.c.x, y = q.y - b.c.y, z = q.z - b.c.z;
                        if (x * x + y * y + z * z < b.r2) drop[i] = 1;
                    }
                }
    }
    std::vector<Vec3> kept;
    kept.reserve(lattice.size());
    for (std::size_t i = 0; i < lattice.size(); ++i)
        if (!drop[i]) kept.push_back(lattice[i]);
    lattice = std::move(kept);
}

Selected select_inside(const VolumeInput& in, const Prepared& prep, std::vector<Vec3>& lattice,
                       std::vector<Vec3>& points, const TriangleBvh& bvh) {
    const std::size_t n_b = in.boundary_vertices.size(), n_u = prep.used.size();
    // Vertices no triangle uses are not inserted: they would only block
    // the triangles' recovery. Local index i < n_u is used[i].
    std::vector<std::size_t> to_local(n_b, NONE);
    for (std::size_t i = 0; i < n_u; ++i) to_local[prep.used[i]] = i;
    std::vector<Tri> local_tris;
    local_tris.reserve(in.boundary_triangles.size());
    // Each triangle as its sorted vertex set: recovery reads a triangle's
    // order (which side of it is which), so the caller's winding must not
    // reach it.
    for (const Tri& t : in.boundary_triangles) {
        const FaceKey k = face_key(to_local[t[0]], to_local[t[1]], to_local[t[2]]);
        local_tris.push_back({k[0], k[1], k[2]});
    }
    auto to_global = [&](std::size_t i) { return i < n_u ? prep.used[i] : n_b + (i - n_u); };

    // A triangle that stays missing is, as a rule, blocked by lattice points
    // near it (large triangles next to a fine lattice): those are dropped and
    // the tetrahedralisation is rebuilt; improvement refines the gap later.
    for (int round = 0;; ++round) {
        std::vector<Vec3> local;
        local.reserve(n_u + lattice.size());
        for (std::size_t i = 0; i < n_u; ++i) local.push_back(in.boundary_vertices[prep.used[i]]);
        local.insert(local.end(), lattice.begin(), lattice.end());
        Delaunay3D d(std::move(local));
        Selected sel;
        sel.rec = recover_faces(d, local_tris);
        sel.n_fixed = n_b + lattice.size();
        // Interior points recovery appended follow the lattice; those that
        // end up in no selected tetrahedron (outside the solid) are dropped.
        const std::size_t n_lattice = lattice.size();
        lattice.insert(lattice.end(), d.points.begin() + static_cast<std::ptrdiff_t>(n_u + n_lattice), d.points.end());
        if (auto exact = inside_by_parity(d, local_tris)) {
            sel.exact = true;
            sel.tets = std::move(*exact);
            for (Tet& t : sel.tets)
                for (std::size_t& v : t) v = to_global(v);
            points.resize(n_b);
            points.insert(points.end(), lattice.begin(), lattice.end());
            drop_unreferenced_points(points, sel.tets, n_b + n_lattice);
            return sel;
        }
        if (round < 3 && n_lattice > 0 && !sel.rec.failed_triangles.empty()) {
            std::vector<Tri> failed;
            for (const Tri& t : sel.rec.failed_triangles)
                failed.push_back({to_global(t[0]), to_global(t[1]), to_global(t[2])});
            std::vector<Vec3> trial(lattice.begin(), lattice.begin() + static_cast<std::ptrdiff_t>(n_lattice));
            // A triangle can be blocked by points just outside its sphere
            // (a nearly flat wall split finely): the spheres widen, per
            // round and while they catch nothing.
            for (double widen = 1.0 + round; widen <= 4.0 && trial.size() == n_lattice; widen += 1.0)
                drop_encroaching(in.boundary_vertices, failed, trial, widen);
            if (trial.size() < n_lattice) {
                lattice = std::move(trial);
                continue;
            }
        }
        // Some triangle stayed missing, so the regions leak: decide per
        // tetrahedron by its centroid and mend the selection.
        points.resize(n_b);
        points.insert(points.end(), lattice.begin(), lattice.end());
        auto all = d.extract_tets();
        for (Tet& t : all)
            for (std::size_t& v : t) v = to_global(v);
        sel.tets = filter_tets_inside_boundary(all, points, bvh);
        readmit(points, n_b, all, sel.tets, bvh);
        if (sel.rec.faces_recovered > 0 && sel.tets.size() >= 2) remove_overlaps(points, sel.tets);
        std::erase_if(sel.tets, [&](const Tet& t) {
            for (std::size_t v : t)
                if (v >= n_b + n_lattice && !point_inside_boundary(points[v], bvh)) return true;
            return false;
        });
        drop_unreferenced_points(points, sel.tets, n_b + n_lattice);
        return sel;
    }
}

VolumeOutput finish(const VolumeInput& in, const std::vector<Vec3>& points, std::vector<Tet> tets,
                    const std::vector<EdgeSplit>& splits, std::size_t recovered) {
    VolumeOutput out;
    const std::size_t n_b = in.boundary_vertices.size();
    out.interior_vertices.assign(points.begin() + static_cast<std::ptrdiff_t>(n_b), points.end());
    // The statistic counts what the output lacks, whatever step lost it.
    const std::size_t failed = count_uncovered(tets, in.boundary_triangles, splits, points.size(), n_b);
    out.boundary_recovery_stats.faces_failed = failed;
    out.boundary_recovery_stats.faces_recovered = recovered;
    out.tetrahedra = std::move(tets);
    return out;
}

// Positive orientation (third and fourth index swapped), dropping
// tetrahedra that are flat under the exact test.
void orient_and_drop_flat(const std::vector<Vec3>& P, std::vector<Tet>& tets) {
    std::vector<Tet> out;
    out.reserve(tets.size());
    for (Tet t : tets) {
        const double o = orient_3d(P[t[0]], P[t[1]], P[t[2]], P[t[3]]);
        if (o == 0) continue;
        if (o < 0) std::swap(t[2], t[3]);
        out.push_back(t);
    }
    tets = std::move(out);
}

VolumeOutput mesh_prepared(const VolumeInput& in, const Prepared& prep);

}  // namespace

VolumeOutput mesh_boundary_only(const VolumeInput& in) {
    const Prepared prep = prepare(in);
    const TriangleBvh bvh(boundary_triangles_of(in.boundary_vertices, prep.oriented));
    std::vector<Vec3> lattice, points = in.boundary_vertices;
    Selected sel = select_inside(in, prep, lattice, points, bvh);
    orient_and_drop_flat(points, sel.tets);
    return finish(in, points, std::move(sel.tets), {}, sel.rec.faces_recovered);
}

VolumeOutput mesh_volume_delaunay(const VolumeInput& in) { return mesh_prepared(in, prepare(in)); }

namespace {

VolumeOutput mesh_prepared(const VolumeInput& in, const Prepared& prep) {
    const std::size_t n_b = in.boundary_vertices.size();
    const double h = in.target_edge_length;
    // One hierarchy serves the seeding (parity: winding aside) and the
    // selection (winding numbers: the oriented pieces).
    const TriangleBvh bvh(boundary_triangles_of(in.boundary_vertices, prep.oriented));
    auto lattice = bcc_interior_points(in.boundary_vertices, bvh, h);
    if (lattice.empty()) return mesh_boundary_only(in);

    std::vector<Vec3> points = in.boundary_vertices;
    Selected sel = select_inside(in, prep, lattice, points, bvh);
    if (sel.tets.empty()) return mesh_boundary_only(in);
    std::vector<Tet> kept = std::move(sel.tets);
    orient_and_drop_flat(points, kept);
    std::vector<EdgeSplit> splits;
    improve_mesh(points, kept, n_b, in.boundary_vertices, in.boundary_triangles, 10, h, &splits);
    // Slivers splits and flips leave: moving the vertices that may move,
    // then inserting points; the boundary faces stay as they are.
    remove_slivers(points, kept, n_b, sel.n_fixed);
    // Where a boundary triangle stayed missing, flips and splits near it can
    // produce tetrahedra across it; no output tetrahedron may have its
    // centroid outside, so the inside test runs again (dropping tetrahedra
    // keeps the rest conforming and positively oriented).
    if (!sel.exact) kept = filter_tets_inside_boundary(kept, points, bvh);
    return finish(in, points, std::move(kept), splits, sel.rec.faces_recovered);
}

}  // namespace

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
    // The element count the request implies: the enclosed volume (pieces
    // wound outward, so cavities count in full: an upper estimate) over the
    // volume of a regular tetrahedron with edges h.
    // The pieces, wound outward, serve the pipeline too.
    auto oriented = orient_pieces(in.boundary_vertices, in.boundary_triangles);
    {
        double vol = 0;
        for (const Tri& t : oriented) {
            const Vec3 &a = in.boundary_vertices[t[0]], &b = in.boundary_vertices[t[1]], &c = in.boundary_vertices[t[2]];
            vol += (a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x)) / 6;
        }
        const double estimate = vol / (h * h * h / 8.485281374238571);
        if (!(estimate <= MAX_TETRAHEDRA))
            throw MesherError::invalid_input("target_edge_length " + format_number(h) + " implies about " +
                                             format_number(std::round(estimate)) +
                                             " tetrahedra, more than the limit of " +
                                             format_number(MAX_TETRAHEDRA));
    }
    const double s = (h + h) / 1.7320508075688772;
    double cells = 2;
    for (double e : ext) cells *= std::max(0.0, e - h) / s + 1;
    if (!(cells <= MAX_LATTICE_POINTS))
        throw MesherError::invalid_input("target_edge_length " + format_number(h) +
                                         " is too small for the boundary's extent");
    return mesh_prepared(in, prepare(in, std::move(oriented)));
}

}  // namespace tessara::volume
