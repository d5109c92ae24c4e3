/*
 * Builds one UV loop by walking each edge polyline forward or backward and appending its points. A
 * point is skipped where two polylines meet at the same point, and the loop's closing duplicate is
 * removed at the end.
 */
#include "core/utils/wire.hpp"

#include <cmath>
#include <cstddef>

namespace tessara::utils {

namespace {

// Shared endpoints are copies of one sampled point, so only round-off
// separates them.
bool same_point(const Uv& p, const Uv& q) {
    return std::fabs(p.u - q.u) < 1e-12 && std::fabs(p.v - q.v) < 1e-12;
}

}  // namespace

std::vector<Uv> collect_wire_uv(const std::vector<std::vector<Uv>>& edges,
                                const std::vector<bool>& reversed) {
    std::vector<Uv> out;
    // Only indices present in both lists are used; extra entries of the longer list are ignored.
    const std::size_t n = edges.size() < reversed.size() ? edges.size() : reversed.size();
    for (std::size_t e = 0; e < n; ++e) {
        const std::vector<Uv>& pts = edges[e];
        const std::size_t m = pts.size();
        for (std::size_t i = 0; i < m; ++i) {
            const Uv& p = reversed[e] ? pts[m - 1 - i] : pts[i];
            // The check applies only at i == 0, so a repeated point inside one polyline is kept.
            if (i == 0 && !out.empty() && same_point(out.back(), p)) continue;
            out.push_back(p);
        }
    }
    // A single point is kept, since the size test stops it from being compared with itself.
    if (out.size() > 1 && same_point(out.front(), out.back())) out.pop_back();
    return out;
}

}  // namespace tessara::utils
