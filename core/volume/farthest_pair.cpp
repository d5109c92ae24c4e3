#include "core/volume/farthest_pair.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tessara::volume {

namespace {

double dist2(const Vec3& a, const Vec3& b) {
    const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    return dx * dx + dy * dy + dz * dz;
}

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

}  // namespace

PointPair farthest_pair(const std::vector<Vec3>& points, const std::vector<std::size_t>& ids) {
    FarthestPair fp(points);
    fp.run(ids);
    return {fp.ba, fp.bb, fp.best};
}

}  // namespace tessara::volume
