// Which points of the UV plane belong to a face: inside the first wire loop's
// polygon and inside none of the others, each by the even-odd crossing rule.
// Export keeps a triangle by its centroid.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "core/cdt/types.hpp"

namespace tessara::cdt {

// Even-odd point-in-polygon with the edges bucketed by v, so a query only
// looks at the edges whose v-range holds the point. An edge can only count
// when its v-range holds the query's v, and the bucket index is monotone in
// v, so the answer is exactly that of the plain loop over all edges.
class Polygon {
public:
    explicit Polygon(std::vector<Uv> pts) : pts_(std::move(pts)) {
        const std::size_t m = pts_.size();
        bool finite = true;
        v_lo_ = std::numeric_limits<double>::infinity();
        v_hi_ = -v_lo_;
        for (const Uv& p : pts_) {
            finite = finite && std::isfinite(p.u) && std::isfinite(p.v);
            v_lo_ = std::min(v_lo_, p.v);
            v_hi_ = std::max(v_hi_, p.v);
        }
        if (finite && m > 0) {
            // A computed crossing lies within a few units in the last place
            // (of the largest |u|) of the polygon's u-range: to the right of
            // that range no edge counts, to the left every edge the line
            // v = c.v crosses counts, and a closed polygon has an even number
            // of those. Either way the point is outside.
            double u_lo = pts_[0].u, u_hi = pts_[0].u;
            for (const Uv& p : pts_) {
                u_lo = std::min(u_lo, p.u);
                u_hi = std::max(u_hi, p.u);
            }
            const double slack = 2e-15 * std::max(std::fabs(u_lo), std::fabs(u_hi));
            u_out_lo_ = u_lo - slack;
            u_out_hi_ = u_hi + slack;
        }
        std::size_t bins = (finite && v_hi_ > v_lo_) ? m : 1;
        // Long edges span many buckets; shrink the bucket count until the
        // total registration stays linear in the edge count.
        std::vector<std::pair<std::size_t, std::size_t>> spans(m);
        std::size_t total = 0;
        while (true) {
            nbins_ = bins;
            inv_width_ = bins > 1 ? static_cast<double>(bins) / (v_hi_ - v_lo_) : 0.0;
            total = 0;
            for (std::size_t i = 0; i < m; ++i) {
                spans[i] = edge_bins(i);
                total += spans[i].second - spans[i].first + 1;
            }
            if (bins == 1 || total <= 16 * m + 64) break;
            bins /= 2;
        }
        start_.assign(nbins_ + 1, 0);
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t b = spans[i].first; b <= spans[i].second; ++b) ++start_[b + 1];
        }
        for (std::size_t b = 0; b < nbins_; ++b) start_[b + 1] += start_[b];
        edges_.resize(total);
        std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t i = 0; i < m; ++i) {
            const Edge e{pts_[i], pts_[i == 0 ? m - 1 : i - 1]};
            for (std::size_t b = spans[i].first; b <= spans[i].second; ++b) edges_[fill[b]++] = e;
        }
    }

    std::size_t size() const { return pts_.size(); }

    // A box outside which `contains` is false (closed, NaN outside): its
    // own first two tests.
    struct Box {
        double u_lo, u_hi, v_lo, v_hi;
        bool holds(Uv c) const { return c.v >= v_lo && c.v <= v_hi && c.u >= u_lo && c.u <= u_hi; }
    };
    Box reject_box() const {
        constexpr double INF = std::numeric_limits<double>::infinity();
        return {u_out_lo_, u_out_hi_, nbins_ > 1 ? v_lo_ : -INF, nbins_ > 1 ? v_hi_ : INF};
    }

    bool contains(Uv c) const {
        if (nbins_ > 1 && !(c.v >= v_lo_ && c.v <= v_hi_)) return false;
        if (!(c.u >= u_out_lo_ && c.u <= u_out_hi_)) return false;
        const std::size_t b = bin(c.v);
        bool inside = false;
        const Edge* const end = edges_.data() + start_[b + 1];
        for (const Edge* e = edges_.data() + start_[b]; e != end; ++e) {
            const Uv pi = e->i;
            const Uv pj = e->j;
            if ((pi.v > c.v) != (pj.v > c.v) &&
                c.u < pi.u + (c.v - pi.v) / (pj.v - pi.v) * (pj.u - pi.u)) {
                inside = !inside;
            }
        }
        return inside;
    }

private:
    // floor((v - v_lo_) * inv_width_) clamped to the buckets; the clamps
    // compare with integers, where the floor changes nothing, and the
    // conversion truncates a positive value to its floor.
    std::size_t bin(double v) const {
        if (nbins_ <= 1) return 0;
        const double f = (v - v_lo_) * inv_width_;
        if (!(f >= 1.0)) return 0;
        if (f >= static_cast<double>(nbins_ - 1)) return nbins_ - 1;
        return static_cast<std::size_t>(f);
    }

    std::pair<std::size_t, std::size_t> edge_bins(std::size_t i) const {
        const std::size_t m = pts_.size();
        const double a = pts_[i].v;
        const double b = pts_[i == 0 ? m - 1 : i - 1].v;
        return {bin(std::min(a, b)), bin(std::max(a, b))};
    }

    std::vector<Uv> pts_;
    double v_lo_ = 0.0, v_hi_ = 0.0, inv_width_ = 0.0;
    // Without finite points nothing is ruled out by u.
    double u_out_lo_ = -std::numeric_limits<double>::infinity();
    double u_out_hi_ = std::numeric_limits<double>::infinity();
    std::size_t nbins_ = 1;
    std::vector<std::size_t> start_;
    // Each bucket's edges with their ends (i the later point of the loop,
    // j the one before): a query reads them in one sweep.
    struct Edge {
        Uv i, j;
    };
    std::vector<Edge> edges_;
};


class FaceRegion {
public:
    explicit FaceRegion(const CDTInput& input) {
        for (const IndexPair& range : input.loop_ranges) {
            std::vector<Uv> pts;
            for (std::size_t j = range.first; j < range.second && j < input.segments.size(); ++j) {
                const std::size_t s = input.segments[j].first;
                if (s < input.vertices.size()) pts.push_back(input.vertices[s]);
            }
            if (!pts.empty()) polygons_.emplace_back(std::move(pts));
        }
        // A hole of fewer than 3 points holds nothing: its box is empty.
        constexpr double INF = std::numeric_limits<double>::infinity();
        for (std::size_t h = 1; h < polygons_.size(); ++h) {
            hole_boxes_.push_back(polygons_[h].size() >= 3 ? polygons_[h].reject_box()
                                                            : Polygon::Box{INF, -INF, INF, -INF});
        }
    }

    // A first loop of fewer than 3 points leaves the face empty.
    bool rejects_all() const { return !polygons_.empty() && polygons_.front().size() < 3; }

    // Without loops the whole plane belongs to the face.
    bool contains(Uv c) const {
        if (polygons_.empty()) return true;
        if (rejects_all() || !polygons_.front().contains(c)) return false;
        return outside_holes(c);
    }

    // The same, taking the point as inside the first loop: for a triangle
    // on a segment of that loop, whose side of it is known exactly.
    bool contains_except_outer(Uv c) const {
        if (polygons_.empty()) return true;
        if (rejects_all()) return false;
        return outside_holes(c);
    }

private:
    // Faces with many holes lie outside most of them: their boxes, side by
    // side, rule those out without touching the polygons.
    bool outside_holes(Uv c) const {
        const Polygon::Box* const boxes = hole_boxes_.data();
        for (std::size_t h = 0; h < hole_boxes_.size(); ++h) {
            if (boxes[h].holds(c) && polygons_[h + 1].contains(c)) return false;
        }
        return true;
    }

    std::vector<Polygon> polygons_;
    std::vector<Polygon::Box> hole_boxes_;  // of polygons_[1], polygons_[2], ...
};

}  // namespace tessara::cdt
