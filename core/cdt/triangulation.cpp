#include "core/cdt/triangulation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/error.hpp"
#include "core/predicates/predicates.hpp"

namespace tessara::cdt {

namespace {

std::string point_text(std::size_t index, Uv p) {
    return "wire point " + std::to_string(index) + " (" + format_number(p.u) + ", " +
           format_number(p.v) + ")";
}

std::string segment_text(std::size_t index, const IndexPair& s) {
    return "segment " + std::to_string(index) + " (" + std::to_string(s.first) + ", " +
           std::to_string(s.second) + ")";
}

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
        std::size_t bins = (finite && v_hi_ > v_lo_) ? m : 1;
        // Long edges span many buckets; shrink the bucket count until the
        // total registration stays linear in the edge count.
        while (true) {
            nbins_ = bins;
            inv_width_ = bins > 1 ? static_cast<double>(bins) / (v_hi_ - v_lo_) : 0.0;
            std::size_t total = 0;
            for (std::size_t i = 0; i < m; ++i) {
                const auto [b0, b1] = edge_bins(i);
                total += b1 - b0 + 1;
            }
            if (bins == 1 || total <= 16 * m + 64) break;
            bins /= 2;
        }
        start_.assign(nbins_ + 1, 0);
        for (std::size_t i = 0; i < m; ++i) {
            const auto [b0, b1] = edge_bins(i);
            for (std::size_t b = b0; b <= b1; ++b) ++start_[b + 1];
        }
        for (std::size_t b = 0; b < nbins_; ++b) start_[b + 1] += start_[b];
        edges_.resize(start_[nbins_]);
        std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t i = 0; i < m; ++i) {
            const auto [b0, b1] = edge_bins(i);
            for (std::size_t b = b0; b <= b1; ++b) edges_[fill[b]++] = i;
        }
    }

    std::size_t size() const { return pts_.size(); }

    bool contains(Uv c) const {
        if (nbins_ > 1 && !(c.v >= v_lo_ && c.v <= v_hi_)) return false;
        const std::size_t b = bin(c.v);
        const std::size_t m = pts_.size();
        bool inside = false;
        for (std::size_t k = start_[b]; k < start_[b + 1]; ++k) {
            const std::size_t i = edges_[k];
            const Uv pi = pts_[i];
            const Uv pj = pts_[i == 0 ? m - 1 : i - 1];
            if ((pi.v > c.v) != (pj.v > c.v) &&
                c.u < pi.u + (c.v - pi.v) / (pj.v - pi.v) * (pj.u - pi.u)) {
                inside = !inside;
            }
        }
        return inside;
    }

private:
    std::size_t bin(double v) const {
        if (nbins_ <= 1) return 0;
        const double f = std::floor((v - v_lo_) * inv_width_);
        if (!(f > 0.0)) return 0;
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
    std::size_t nbins_ = 1;
    std::vector<std::size_t> start_;
    std::vector<std::size_t> edges_;
};

}  // namespace

CDT::CDT(const CDTInput& input) {
    input_handles.reserve(input.vertices.size());
    triangulation.reserve(input.vertices.size());
}

void CDT::build(const CDTInput& input) {
    const std::size_t n = input.vertices.size();
    // Handles are 32-bit; keep room for the points refinement adds.
    if (n > std::numeric_limits<delaunay2d::VertexHandle>::max() / 2) {
        throw MesherError::invalid_input("too many wire points: " + std::to_string(n));
    }
    for (std::size_t k = 0; k < input.segments.size(); ++k) {
        const IndexPair& s = input.segments[k];
        if (s.first >= n || s.second >= n) {
            throw MesherError::invalid_input(segment_text(k, s) + " refers to a point beyond the " +
                                             std::to_string(n) + " wire points");
        }
    }

    // A refused or merged point would shift the numbering of every later one,
    // so both end the face here.
    for (std::size_t i = 0; i < n; ++i) {
        const Uv p = input.vertices[i];
        const std::size_t before = triangulation.num_vertices();
        const auto h = triangulation.insert(p);
        if (!h) {
            throw MesherError::invalid_input(
                point_text(i, p) +
                " cannot be triangulated: coordinates must be finite and at most 1e50 in magnitude");
        }
        if (*h != before) {
            throw MesherError::invalid_input(point_text(i, p) + " coincides with wire point " +
                                             std::to_string(*h));
        }
        input_handles.push_back(*h);
    }

    for (std::size_t k = 0; k < input.segments.size(); ++k) {
        const IndexPair& s = input.segments[k];
        const auto a = input_handles[s.first];
        const auto b = input_handles[s.second];
        if (a == b || triangulation.is_constraint(a, b)) continue;
        const std::string crossing = segment_text(k, s) + " crosses another wire segment";
        if (!triangulation.can_add_constraint(a, b)) throw MesherError::invalid_input(crossing);
        try {
            triangulation.add_constraint(a, b);
        } catch (const delaunay2d::ConstraintError&) {
            throw MesherError::invalid_input(crossing);
        }
    }
}

CDTOutput CDT::into_output(const CDTInput& input) && {
    CDTOutput out;
    const std::size_t nv = triangulation.num_vertices();
    out.vertices.resize(nv);
    for (std::size_t k = 0; k < nv; ++k) {
        out.vertices[k] = triangulation.vertex(static_cast<delaunay2d::VertexHandle>(k));
    }
    out.triangles = export_triangles(out.vertices, triangulation.inner_faces(), input);
    out.num_boundary_vertices = input.vertices.size();
    triangulation = delaunay2d::Triangulation();
    input_handles.clear();
    return out;
}

std::vector<Tri> export_triangles(const std::vector<Uv>& vertices,
                                  const std::vector<std::array<std::uint32_t, 3>>& faces,
                                  const CDTInput& input) {
    std::vector<Polygon> polygons;
    for (const IndexPair& range : input.loop_ranges) {
        std::vector<Uv> pts;
        for (std::size_t j = range.first; j < range.second && j < input.segments.size(); ++j) {
            const std::size_t s = input.segments[j].first;
            if (s < input.vertices.size()) pts.push_back(input.vertices[s]);
        }
        if (!pts.empty()) polygons.emplace_back(std::move(pts));
    }
    const bool reject_all = !polygons.empty() && polygons.front().size() < 3;

    std::vector<Tri> out;
    if (reject_all) return out;
    out.reserve(faces.size());
    for (const auto& f : faces) {
        if (f[0] >= vertices.size() || f[1] >= vertices.size() || f[2] >= vertices.size()) continue;
        const Uv a = vertices[f[0]], b = vertices[f[1]], c = vertices[f[2]];
        if (!polygons.empty()) {
            const Uv centroid{(a.u + b.u + c.u) / 3.0, (a.v + b.v + c.v) / 3.0};
            if (!polygons.front().contains(centroid)) continue;
            bool in_hole = false;
            for (std::size_t h = 1; h < polygons.size() && !in_hole; ++h) {
                in_hole = polygons[h].size() >= 3 && polygons[h].contains(centroid);
            }
            if (in_hole) continue;
        }
        // Exact sign: a sliver that plain arithmetic would call flat or
        // reversed is still a real triangle of the engine and must stay.
        const double pa[2] = {a.u, a.v}, pb[2] = {b.u, b.v}, pc[2] = {c.u, c.v};
        const double d = predicates::orient2d(pa, pb, pc);
        if (d > 0) {
            out.push_back({f[0], f[1], f[2]});
        } else if (d < 0) {
            out.push_back({f[0], f[2], f[1]});
        }
    }
    return out;
}

}  // namespace tessara::cdt
