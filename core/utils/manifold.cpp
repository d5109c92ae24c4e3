/*
 * Repairs triangle topology without touching vertices. Each round drops triangles that repeat an
 * earlier vertex set, thins every edge shared by more than two triangles down to its two largest,
 * and refills the holes this leaves with fill_boundary_holes. Rounds repeat while something is
 * removed, up to five, and close_open_edges then runs on the result. crowded_losers gives each
 * undirected vertex pair a dense id in first-seen order and counts its uses. It then ranks the
 * triangles of crowded edges only, using area_measure.
 */
#include "core/utils/manifold.hpp"

#include <algorithm>
#include <cstddef>

#include "core/utils/flat_hash.hpp"
#include "core/utils/holes.hpp"

namespace tessara::utils {

namespace {

// Four times the squared area; 0 when a corner is not a vertex.
double area_measure(const std::vector<Vec3>& v, const Tri& t) {
    const std::size_t n = v.size();
    // Out-of-range corners score 0, so such triangles sort last and are the first dropped at a
    // crowded edge, without reading past the vertex list.
    if (t[0] >= n || t[1] >= n || t[2] >= n) return 0.0;
    const Vec3& a = v[t[0]];
    const Vec3& b = v[t[1]];
    const Vec3& c = v[t[2]];
    const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    const double wx = c.x - a.x, wy = c.y - a.y, wz = c.z - a.z;
    const double cx = uy * wz - uz * wy;
    const double cy = uz * wx - ux * wz;
    const double cz = ux * wy - uy * wx;
    // Squared length of the cross product, i.e. (2 * area)^2; only the ordering matters, so no
    // root is taken. Example: a=(0,0,0), b=(1,0,0), c=(0,1,0) gives cross (0,0,1), so the measure
    // is 1 for an area of 0.5.
    return cx * cx + cy * cy + cz * cz;
}

// Positions of the triangles to drop: at every edge with more than two
// triangles, all but the two largest (stable on ties, so the later ones go).
std::vector<char> crowded_losers(const std::vector<Vec3>& v, const std::vector<Tri>& w) {
    const std::size_t nt = w.size();
    detail::FlatMap<detail::EdgeKey, std::size_t> ids(nt * 2);
    std::vector<std::size_t> edge_of(3 * nt);
    std::vector<std::size_t> count;
    for (std::size_t t = 0; t < nt; ++t) {
        for (int k = 0; k < 3; ++k) {
            const auto [id, inserted] =
                ids.try_emplace(detail::edge_key(w[t][k], w[t][(k + 1) % 3]), count.size());
            if (inserted) count.push_back(0);
            edge_of[3 * t + k] = *id;
            ++count[*id];
        }
    }
    std::vector<char> drop(nt, 0);
    bool crowded = false;
    for (std::size_t c : count) crowded = crowded || c > 2;
    if (!crowded) return drop;

    // Triangle lists of crowded edges only, in ascending position order. A
    // triangle repeating an edge (degenerate corners) is listed once per use.
    std::vector<std::size_t> start(count.size() + 1, 0);
    // Offsets reserve room only for crowded edges; every other edge gets an empty range.
    for (std::size_t e = 0; e < count.size(); ++e) start[e + 1] = start[e] + (count[e] > 2 ? count[e] : 0);
    std::vector<std::size_t> lists(start.back());
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t o = 0; o < 3 * nt; ++o) {
        const std::size_t e = edge_of[o];
        if (count[e] > 2) lists[fill[e]++] = o / 3;
    }
    std::vector<std::pair<double, std::size_t>> ranked;
    for (std::size_t e = 0; e < count.size(); ++e) {
        if (count[e] <= 2) continue;
        ranked.clear();
        for (std::size_t i = start[e]; i < start[e + 1]; ++i) {
            ranked.emplace_back(area_measure(v, w[lists[i]]), lists[i]);
        }
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto& p, const auto& q) { return p.first > q.first; });
        // Ranks 0 and 1 survive; a triangle beyond rank 1 at any one crowded edge is dropped, even
        // if it ranks first at another.
        for (std::size_t i = 2; i < ranked.size(); ++i) drop[ranked[i].second] = 1;
    }
    return drop;
}

}  // namespace

std::vector<Tri> cleanup_non_manifold(const std::vector<Vec3>& vertices,
                                      const std::vector<Tri>& triangles) {
    std::vector<Tri> w = triangles;
    for (int iteration = 0; iteration < 5; ++iteration) {
        const std::size_t starting = w.size();
        {
            detail::FlatSet<detail::Key3> seen(w.size());
            std::vector<Tri> kept;
            kept.reserve(w.size());
            for (const Tri& t : w) {
                if (seen.insert(detail::tri_key(t[0], t[1], t[2]))) kept.push_back(t);
            }
            w = std::move(kept);
        }
        const std::size_t filtered = w.size();

        const std::vector<char> drop = crowded_losers(vertices, w);
        if (std::find(drop.begin(), drop.end(), 1) != drop.end()) {
            std::vector<Tri> kept;
            kept.reserve(w.size());
            for (std::size_t t = 0; t < w.size(); ++t) {
                if (!drop[t]) kept.push_back(w[t]);
            }
            // Fan triangles can themselves repeat or crowd edges, so the refilled list goes
            // through another full round.
            w = fill_boundary_holes(vertices, kept);
            continue;
        }
        // The loop ends only when deduplication removed nothing and no edge is crowded. If
        // deduplication alone removed triangles, their holes are refilled and another round runs.
        if (filtered == starting) break;
        w = fill_boundary_holes(vertices, w);
    }
    // Runs whether the loop stopped early or used all five rounds.
    return close_open_edges(vertices, w);
}

}  // namespace tessara::utils
