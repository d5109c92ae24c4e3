/*
 * Builds a bounding-volume hierarchy over boundary triangles and answers crossing, proximity and
 * inside/outside queries with it. The constructor computes centroids and an index order. build
 * recursively splits ranges of that order at the centroid median along the box's longest axis, and
 * the triangles are then permuted so each leaf names a contiguous range. ray_intersection_count
 * and any_closer_than walk from the root, pruning by box. point_inside_boundary votes ray
 * parities, and filter_tets_inside_boundary applies that vote to tetrahedron centroids, serially
 * or on the pool; winding_number ignores the tree and sums over every triangle.
 */
#include "core/volume/aabb_bvh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/closest_point.hpp"
#include "core/pool.hpp"
#include "core/volume/predicates3d.hpp"

namespace tessara::volume {

using predicates3d::orient_3d;

namespace {

constexpr double DBL_MAX_ = std::numeric_limits<double>::max();
// Ranges of at most eight triangles become leaves; larger ones are split.
constexpr std::size_t LEAF_SIZE = 8;
// Above this many tetrahedra, classification runs on the pool.
constexpr std::size_t PARALLEL_THRESHOLD = 10000;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Axis 0 and 1 select x and y; any other value gives z.
double coord(const Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

}  // namespace

std::vector<BoundaryTriangle> boundary_triangles_of(const std::vector<Vec3>& vertices,
                                                    const std::vector<Tri>& tris) {
    std::vector<BoundaryTriangle> out;
    out.reserve(tris.size());
    // at() throws std::out_of_range for a bad index instead of reading outside the list.
    for (const Tri& t : tris) out.push_back({vertices.at(t[0]), vertices.at(t[1]), vertices.at(t[2])});
    return out;
}

TriangleBvh::TriangleBvh(std::vector<BoundaryTriangle> tris) {
    std::vector<Vec3> centroids;
    centroids.reserve(tris.size());
    for (const auto& t : tris) {
        centroids.push_back({(t[0].x + t[1].x + t[2].x) / 3, (t[0].y + t[1].y + t[2].y) / 3,
                             (t[0].z + t[1].z + t[2].z) / 3});
    }
    // order maps build positions to input triangle indices; build permutes it, and triangles are
    // read through it until the final reorder.
    std::vector<std::size_t> order(tris.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    triangles = std::move(tris);
    // Capacity hint only; push_back still grows the vector if the tree needs more nodes.
    nodes.reserve(2 * (triangles.size() / LEAF_SIZE + 1));
    build(0, triangles.size(), centroids, order);
    std::vector<BoundaryTriangle> sorted;
    sorted.reserve(order.size());
    // Leaves store ranges of build positions, so the triangles are rearranged to match them.
    for (std::size_t i : order) sorted.push_back(triangles[i]);
    triangles = std::move(sorted);
}

std::size_t TriangleBvh::build(std::size_t first, std::size_t count, const std::vector<Vec3>& centroids,
                               std::vector<std::size_t>& order) {
    // Boxes start inverted so the first corner sets both bounds; zero triangles still yield one
    // leaf with count 0 and this inverted box.
    BvhNode node;
    node.box_min = {DBL_MAX_, DBL_MAX_, DBL_MAX_};
    node.box_max = {-DBL_MAX_, -DBL_MAX_, -DBL_MAX_};
    for (std::size_t i = first; i < first + count; ++i) {
        for (const Vec3& c : triangles[order[i]]) {
            node.box_min = {std::fmin(node.box_min.x, c.x), std::fmin(node.box_min.y, c.y),
                            std::fmin(node.box_min.z, c.z)};
            node.box_max = {std::fmax(node.box_max.x, c.x), std::fmax(node.box_max.y, c.y),
                            std::fmax(node.box_max.z, c.z)};
        }
    }
    if (count <= LEAF_SIZE) {
        node.leaf = true;
        node.a = first;
        node.b = count;
        nodes.push_back(node);
        return nodes.size() - 1;
    }
    const double ex = node.box_max.x - node.box_min.x, ey = node.box_max.y - node.box_min.y,
                 ez = node.box_max.z - node.box_min.z;
    int axis = 0;
    // The longest extent wins, with x on ties with y or z and y on a y-z tie: extents 1, 3, 3 pick
    // y.
    if (ex < ey || ex < ez) axis = ez > ey ? 2 : 1;
    const std::size_t half = count / 2;
    // nth_element places the median centroid at first + half, with no larger one before it,
    // splitting 20 triangles into 10 and 10 without a full sort.
    std::nth_element(order.begin() + first, order.begin() + first + half, order.begin() + first + count,
                     [&](std::size_t a, std::size_t b) {
                         return coord(centroids[a], axis) < coord(centroids[b], axis);
                     });
    // The parent is pushed before its children, so the root gets index 0.
    const std::size_t id = nodes.size();
    node.leaf = false;
    nodes.push_back(node);
    const std::size_t left = build(first, half, centroids, order);
    const std::size_t right = build(first + half, count - half, centroids, order);
    // Children are attached by index after recursion, because pushes inside the recursive calls
    // may reallocate nodes.
    nodes[id].a = left;
    nodes[id].b = right;
    return id;
}

namespace {

// std::fmax / std::fmin as inline comparisons, NaN rules included (the
// other operand wins): the slab test runs for every node a ray visits, and
// the library calls cost more than the test itself.
inline double max_of(double a, double b) { return (a > b || b != b) ? a : b; }
inline double min_of(double a, double b) { return (a < b || b != b) ? a : b; }

}  // namespace

std::size_t TriangleBvh::ray_intersection_count(const Vec3& o, const Vec3& d) const {
    if (nodes.empty()) return 0;
    // A zero direction component gives an infinite reciprocal; a resulting NaN slab bound is
    // dropped by max_of and min_of, which keep the other operand.
    const Vec3 inv{1.0 / d.x, 1.0 / d.y, 1.0 / d.z};
    std::size_t hits = 0;
    // A fixed stack of 128 entries; children that do not fit go to spill, which is drained first.
    std::size_t stack[128];
    std::size_t top = 0;
    std::vector<std::size_t> spill;  // only for degenerate, very deep trees
    stack[top++] = 0;
    while (top > 0 || !spill.empty()) {
        std::size_t ni;
        if (!spill.empty()) {
            ni = spill.back();
            spill.pop_back();
        } else {
            ni = stack[--top];
        }
        const BvhNode& n = nodes[ni];
        // Starting tnear at 0 rejects boxes that lie wholly behind the origin.
        double tnear = 0.0, tfar = std::numeric_limits<double>::infinity();
        bool first_axis = true;
        for (int a = 0; a < 3; ++a) {
            const double t1 = (coord(n.box_min, a) - coord(o, a)) * coord(inv, a);
            const double t2 = (coord(n.box_max, a) - coord(o, a)) * coord(inv, a);
            tnear = max_of(tnear, min_of(t1, t2));
            const double hi = max_of(t1, t2);
            // The first axis sets tfar directly instead of taking a minimum with infinity.
            tfar = first_axis ? hi : min_of(tfar, hi);
            first_axis = false;
        }
        // The negation also rejects an interval that comes out NaN.
        if (!(tnear <= tfar)) continue;
        if (!n.leaf) {
            auto push = [&](std::size_t c) {
                if (top < 128) stack[top++] = c;
                else spill.push_back(c);
            };
            push(n.a);
            push(n.b);
            continue;
        }
        // Leaf: a is the first triangle in the reordered list and b the count.
        for (std::size_t i = n.a; i < n.a + n.b; ++i) {
            const auto& tri = triangles[i];
            const Vec3 e1 = sub(tri[1], tri[0]), e2 = sub(tri[2], tri[0]);
            const Vec3 q = cross(d, e2);
            // det = e1 · (d × e2) vanishes when the ray runs parallel to the triangle's plane.
            const double det = dot(e1, q);
            // Parallel within rounding, relative to the triangle's size so
            // a scaled model is classified alike.
            const double scale = std::sqrt(dot(e1, e1) * dot(e2, e2) * dot(d, d));
            // scale is |e1|·|e2|·|d|: for unit edges and a unit direction the threshold is 1e-12.
            if (!(std::fabs(det) > 1e-12 * scale)) continue;
            const Vec3 s = sub(o, tri[0]);
            const double idet = 1.0 / det;
            const double u = dot(s, q) * idet;
            // u and v are barycentric coordinates of the hit; the inclusive bounds count hits on
            // edges and corners.
            if (!(u >= 0.0 && u <= 1.0)) continue;
            const Vec3 r = cross(s, e1);
            const double v = dot(d, r) * idet;
            if (!(v >= 0.0 && u + v <= 1.0)) continue;
            // t is the hit's parameter along d, so t·|d| is the distance, compared with a
            // tolerance scaled by the longer edge from tri[0].
            const double t = dot(e2, r) * idet;
            // A point on the triangle (t within rounding of 0) is not a crossing.
            if (t * std::sqrt(dot(d, d)) > 1e-12 * std::sqrt(std::fmax(dot(e1, e1), dot(e2, e2)))) ++hits;
        }
    }
    return hits;
}

namespace {

double point_triangle_dist2(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 e = sub(p, closest_point_on_triangle(p, a, b, c));
    return dot(e, e);
}

double box_dist2(const Vec3& p, const Vec3& lo, const Vec3& hi) {
    double s = 0;
    for (int a = 0; a < 3; ++a) {
        const double x = coord(p, a), l = coord(lo, a), h = coord(hi, a);
        // Gap between p and the box along each axis, 0 within the slab: p = (3, 0, 0) against the
        // box [0, 1]^3 gives 4.
        const double e = x < l ? l - x : x > h ? x - h : 0.0;
        s += e * e;
    }
    return s;
}

}  // namespace

bool TriangleBvh::any_closer_than(const Vec3& p, double r2) const {
    if (nodes.empty()) return false;
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const BvhNode& n = nodes[stack.back()];
        stack.pop_back();
        // A box at squared distance r2 or more cannot hold a triangle closer than that, so its
        // subtree is skipped; NaN distances are skipped too.
        if (!(box_dist2(p, n.box_min, n.box_max) < r2)) continue;
        if (!n.leaf) {
            stack.push_back(n.a);
            stack.push_back(n.b);
            continue;
        }
        for (std::size_t i = n.a; i < n.a + n.b; ++i)
            if (point_triangle_dist2(p, triangles[i][0], triangles[i][1], triangles[i][2]) < r2) return true;
    }
    return false;
}

double TriangleBvh::winding_number(const Vec3& p) const {
    double total = 0.0;
    for (const auto& tri : triangles) {
        const Vec3 a = sub(tri[0], p), b = sub(tri[1], p), c = sub(tri[2], p);
        const double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
        // A zero length would make the terms below 0/0, so that triangle is left out.
        if (!(la > 0 && lb > 0 && lc > 0)) continue;  // p is a corner
        const double num = dot(a, cross(b, c));
        const double den = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
        // num / den is tan(Ω/2) for the triangle's signed solid angle Ω seen from p, so 2·atan2
        // recovers Ω with its sign.
        total += 2.0 * std::atan2(num, den);
    }
    // Dividing by 4π turns the total solid angle into whole turns: a closed surface around p gives
    // ±4π, hence ±1.
    return total / 12.566370614359172;
}

bool point_inside_boundary(const Vec3& p, const TriangleBvh& bvh) {
    // Each direction leans mainly along one axis, with small components on the other two.
    static constexpr Vec3 rays[3] = {{1.0, 0.1234, 0.0567}, {0.0432, 1.0, 0.0891}, {0.0678, 0.0345, 1.0}};
    int odd = 0;
    for (int r = 0; r < 3; ++r) {
        if (bvh.ray_intersection_count(p, rays[r]) % 2 == 1) ++odd;
        if (odd >= 2) return true;
        // After ray r, 2 - r rays remain: with no odd count after two rays (odd 0, r 1), one ray
        // is left and cannot reach two, so it returns false without casting it.
        if (odd + (2 - r) < 2) return false;  // the remaining rays cannot reach two
    }
    return odd >= 2;
}

Vec3 tet_centroid(const Tet& t, const std::vector<Vec3>& P) {
    const Vec3 &a = P[t[0]], &b = P[t[1]], &c = P[t[2]], &d = P[t[3]];
    return {(a.x + b.x + c.x + d.x) * 0.25, (a.y + b.y + c.y + d.y) * 0.25, (a.z + b.z + c.z + d.z) * 0.25};
}

std::vector<Tet> filter_tets_inside_boundary(const std::vector<Tet>& tets, const std::vector<Vec3>& positions,
                                             const TriangleBvh& bvh) {
    // Indices are checked up front, so a bad index throws here before any worker reads positions.
    for (const Tet& t : tets)
        for (std::size_t v : t)
            if (v >= positions.size()) throw std::out_of_range("tetrahedron vertex index out of range");
    std::vector<Tet> out;
    if (tets.size() <= PARALLEL_THRESHOLD) {
        for (const Tet& t : tets) {
            if (point_inside_boundary(tet_centroid(t, positions), bvh)) out.push_back(t);
        }
        return out;
    }
    // Workers only read the hierarchy, positions and list.
    const auto kept = pool::parallel_filter(tets.size(), [&](std::size_t i) {
        return point_inside_boundary(tet_centroid(tets[i], positions), bvh);
    });
    out.reserve(kept.size());
    for (std::size_t i : kept) out.push_back(tets[i]);
    return out;
}

bool point_in_tet(const Vec3& p, const Tet& t, const std::vector<Vec3>& P) {
    for (std::size_t v : t)
        if (v >= P.size()) return false;
    const Vec3 &a = P[t[0]], &b = P[t[1]], &c = P[t[2]], &d = P[t[3]];
    // o_k is the orientation with corner k replaced by p; p is strictly inside when all four share
    // the sign of the tetrahedron's own orientation, so either sign is accepted.
    const double o0 = orient_3d(p, b, c, d), o1 = orient_3d(a, p, c, d), o2 = orient_3d(a, b, p, d),
                 o3 = orient_3d(a, b, c, p);
    // Exact signs: no band whose meaning would change with the model's scale.
    return (o0 > 0 && o1 > 0 && o2 > 0 && o3 > 0) || (o0 < 0 && o1 < 0 && o2 < 0 && o3 < 0);
}

}  // namespace tessara::volume
