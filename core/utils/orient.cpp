/*
 * Orients the triangles of each solid outward. fix_normals_bfs checks every index, concatenates
 * each solid's faces in ascending face id, passes the list to orient_solid, and slices the result
 * back into faces by their original counts. orient_solid builds a shared-edge table and walks it
 * breadth-first, flipping neighbours so that shared edges run in opposite directions. It then
 * computes each connected piece's signed volume and bounding box. A single piece is reversed when
 * its volume is negative. With several pieces, a ray from each piece's seed vertex is tested
 * against the other pieces: ray_may_hit prunes by box and ray_hits counts crossings, to decide
 * which volume sign the piece must end up with.
 */
#include "core/utils/orient.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/utils/flat_hash.hpp"
#include "core/utils/index_error.hpp"

namespace tessara::utils {

namespace {

using detail::EdgeKey;

struct V3 {
    double x, y, z;
};
V3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 cross(const V3& a, const V3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The direction is nearly +x, with small y and z parts; ray_may_hit divides by each component, and
// all three are nonzero here.
constexpr V3 kRayDir = {1.0, 1.3e-4, 1.7e-4};

// Moller-Trumbore with the inclusive barycentric bounds and the 1e-14
// determinant and distance cut-offs.
bool ray_hits(const Vec3& origin, const Vec3& p0, const Vec3& p1, const Vec3& p2) {
    const V3 e1 = sub(p1, p0);
    const V3 e2 = sub(p2, p0);
    const V3 h = cross(kRayDir, e2);
    const double det = dot(e1, h);
    // The negated comparison also rejects a NaN determinant. A near-zero determinant means the ray
    // runs parallel to the triangle's plane.
    if (!(std::fabs(det) >= 1e-14)) return false;
    const double f = 1.0 / det;
    const V3 s = sub(origin, p0);
    const double u = f * dot(s, h);
    // u and v are barycentric coordinates; the inclusive bounds accept hits on edges and corners.
    if (!(u >= 0.0 && u <= 1.0)) return false;
    const V3 q = cross(s, e1);
    const double v = f * dot(kRayDir, q);
    if (!(v >= 0.0 && u + v <= 1.0)) return false;
    const double t = f * dot(e2, q);
    // t is the parameter along kRayDir; hits at or behind the origin are not counted.
    return t > 1e-14;
}

struct Box {
    double lo[3];
    double hi[3];
};

// False only when the ray from `o` certainly misses the (padded) box, so
// skipping a component's triangles never changes its crossing count.
bool ray_may_hit(const Box& b, const Vec3& o) {
    const double oc[3] = {o.x, o.y, o.z};
    const double dc[3] = {kRayDir.x, kRayDir.y, kRayDir.z};
    double enter = 0.0;
    double exit = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        // The pad scales with coordinate magnitude, plus an absolute 1e-12 so flat boxes keep some
        // thickness. Example: lo=-2 and hi=3 give a pad of 5e-6 + 1e-12.
        const double pad = 1e-6 * (std::fabs(b.lo[a]) + std::fabs(b.hi[a])) + 1e-12;
        const double t1 = (b.lo[a] - pad - oc[a]) / dc[a];
        const double t2 = (b.hi[a] + pad - oc[a]) / dc[a];
        if (t1 > enter) enter = t1;
        if (t2 < exit) exit = t2;
    }
    // Slab test starting at parameter 0: a box wholly behind the origin gives an exit below 0, so
    // the test fails.
    return !(enter > exit);
}

std::vector<Tri> orient_solid(const std::vector<Vec3>& pos, std::vector<Tri> tris) {
    const std::size_t nt = tris.size();

    // Edge table in CSR form; occurrence = 3 * triangle + edge slot, listed
    // in triangle order and, within a triangle, a->b, b->c, c->a.
    detail::FlatMap<EdgeKey, std::size_t> edge_ids(nt * 2);
    std::vector<std::size_t> edge_of(3 * nt);
    std::vector<std::size_t> counts;
    counts.reserve(nt * 2);
    for (std::size_t t = 0; t < nt; ++t) {
        for (int k = 0; k < 3; ++k) {
            const auto [id, inserted] =
                edge_ids.try_emplace(detail::edge_key(tris[t][k], tris[t][(k + 1) % 3]), counts.size());
            if (inserted) counts.push_back(0);
            edge_of[3 * t + k] = *id;
            ++counts[*id];
        }
    }
    std::vector<std::size_t> start(counts.size() + 1, 0);
    for (std::size_t e = 0; e < counts.size(); ++e) start[e + 1] = start[e] + counts[e];
    std::vector<std::size_t> occ(3 * nt);
    {
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        // Counting sort: each edge's occurrences stay in ascending order, so neighbours are
        // reached in triangle order.
        for (std::size_t o = 0; o < 3 * nt; ++o) occ[fill[edge_of[o]]++] = o;
    }

    // Breadth-first propagation. `order` holds the components one after the
    // other in visiting order and doubles as the queue.
    std::vector<char> visited(nt, 0), flipped(nt, 0);
    std::vector<std::size_t> order;
    order.reserve(nt);
    std::vector<std::size_t> comp_start;
    for (std::size_t seed = 0; seed < nt; ++seed) {
        if (visited[seed]) continue;
        visited[seed] = 1;
        comp_start.push_back(order.size());
        order.push_back(seed);
        for (std::size_t head = comp_start.back(); head < order.size(); ++head) {
            const std::size_t t = order[head];
            const Tri& in = tris[t];
            // Uses the orientation already chosen for t, so each neighbour is compared with t as
            // it will be written.
            const Tri cur = flipped[t] ? Tri{in[0], in[2], in[1]} : in;
            for (int j = 0; j < 3; ++j) {
                const std::size_t x = cur[j];
                const std::size_t y = cur[(j + 1) % 3];
                // Current edge j is input edge j, or 2 - j when reversed.
                const std::size_t e = edge_of[3 * t + (flipped[t] ? 2 - j : j)];
                for (std::size_t i = start[e]; i < start[e + 1]; ++i) {
                    const std::size_t n = occ[i] / 3;
                    // This also skips t itself. A neighbour's orientation is fixed by the first
                    // triangle that reaches it, and later disagreements are not revisited.
                    if (visited[n]) continue;
                    visited[n] = 1;
                    const int k = static_cast<int>(occ[i] % 3);
                    // A neighbour running the edge in the same direction as t is wound
                    // inconsistently, so it is flipped; the opposite direction already agrees.
                    if (tris[n][k] == x && tris[n][(k + 1) % 3] == y) flipped[n] = 1;
                    order.push_back(n);
                }
            }
        }
    }
    comp_start.push_back(order.size());
    for (std::size_t t = 0; t < nt; ++t) {
        // edge_of slots refer to the input corner order, so the swaps wait until the search is
        // finished.
        if (flipped[t]) std::swap(tris[t][1], tris[t][2]);
    }

    const std::size_t nc = comp_start.size() - 1;
    std::vector<double> volume(nc, 0.0);
    std::vector<Box> boxes(nc);
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < nc; ++c) {
        Box b{{inf, inf, inf}, {-inf, -inf, -inf}};
        double vol = 0.0;
        for (std::size_t i = comp_start[c]; i < comp_start[c + 1]; ++i) {
            const Tri& t = tris[order[i]];
            const Vec3& pa = pos[t[0]];
            const Vec3& pb = pos[t[1]];
            const Vec3& pc = pos[t[2]];
            const V3 bc = cross({pb.x, pb.y, pb.z}, {pc.x, pc.y, pc.z});
            // Signed volume of the tetrahedron formed with the origin, a·(b×c)/6. Summed over a
            // closed, consistently wound piece, this gives its enclosed volume, positive for
            // outward winding.
            vol += dot({pa.x, pa.y, pa.z}, bc) / 6.0;
            for (std::size_t v : t) {
                const double co[3] = {pos[v].x, pos[v].y, pos[v].z};
                for (int a = 0; a < 3; ++a) {
                    b.lo[a] = std::fmin(b.lo[a], co[a]);
                    b.hi[a] = std::fmax(b.hi[a], co[a]);
                }
            }
        }
        volume[c] = vol;
        boxes[c] = b;
    }

    std::vector<char> reverse(nc, 0);
    if (nc == 1) {
        // A lone piece is judged by its volume sign only, with no ray casting.
        reverse[0] = volume[0] < 0.0;
    } else {
        for (std::size_t k = 0; k < nc; ++k) {
            // The seed vertex is the first corner of the piece's first triangle in search order.
            const Vec3& origin = pos[tris[order[comp_start[k]]][0]];
            bool inside = false;
            // The search stops at the first other piece crossed an odd number of times; deeper
            // nesting is not counted.
            for (std::size_t l = 0; l < nc && !inside; ++l) {
                if (l == k || !ray_may_hit(boxes[l], origin)) continue;
                std::size_t crossings = 0;
                for (std::size_t i = comp_start[l]; i < comp_start[l + 1]; ++i) {
                    const Tri& t = tris[order[i]];
                    if (ray_hits(origin, pos[t[0]], pos[t[1]], pos[t[2]])) ++crossings;
                }
                inside = crossings % 2 == 1;
            }
            // Cavity pieces must end with negative volume and the others with positive volume; a
            // piece is reversed only when the sign is wrong, so zero volume is never reversed.
            reverse[k] = inside ? volume[k] > 0.0 : volume[k] < 0.0;
        }
    }
    for (std::size_t c = 0; c < nc; ++c) {
        if (!reverse[c]) continue;
        for (std::size_t i = comp_start[c]; i < comp_start[c + 1]; ++i) {
            Tri& t = tris[order[i]];
            std::swap(t[1], t[2]);
        }
    }
    return tris;
}

}  // namespace

SolidFaceTriangles fix_normals_bfs(const std::vector<Vec3>& vertices,
                                   const SolidFaceTriangles& grouping) {
    for (const auto& [solid, faces] : grouping) {
        for (const auto& [face, tris] : faces) {
            check_triangle_indices(tris, vertices.size(), "vertices",
                                   "solid " + std::to_string(solid) + ", face " +
                                       std::to_string(face) + ", ");
        }
    }

    SolidFaceTriangles result;
    for (const auto& [solid, faces] : grouping) {
        // std::map iterates face ids ascending: the combined order.
        std::vector<Tri> combined;
        // Concatenated in map order so that the slicing below returns each face's triangles to the
        // same positions.
        for (const auto& [face, tris] : faces) combined.insert(combined.end(), tris.begin(), tris.end());
        FaceTriangles& out = result[solid];
        if (combined.empty()) continue;
        // orient_solid only swaps corners within triangles, keeping count and order, so the
        // per-face slices line up.
        combined = orient_solid(vertices, std::move(combined));
        std::size_t at = 0;
        for (const auto& [face, tris] : faces) {
            out[face].assign(combined.begin() + static_cast<std::ptrdiff_t>(at),
                             combined.begin() + static_cast<std::ptrdiff_t>(at + tris.size()));
            at += tris.size();
        }
    }
    return result;
}

}  // namespace tessara::utils
