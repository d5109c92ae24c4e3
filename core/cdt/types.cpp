#include "core/cdt/types.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>

#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"
#include "core/predicates/predicates.hpp"

namespace tessara::cdt {

bool SeamSet::contains(std::size_t v) const {
    return std::binary_search(indices.begin(), indices.end(), v);
}

namespace {

void remove_marked(std::vector<Tri>& triangles, const std::vector<char>& marked) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        if (!marked[i]) triangles[out++] = triangles[i];
    }
    triangles.resize(out);
}

// Whether the list is plainly clean: every triangle counter-clockwise and no
// directed edge used twice. Then no two triangles have the same corners
// (they would share their directed edges) and no edge has more than two
// triangles (two of any three would run along it the same way), and
// sanitize has nothing to do. One bucketing pass by the edge's start, much
// cheaper than the edge map that the general case needs.
bool plainly_clean(const std::vector<Uv>& vertices, const std::vector<Tri>& triangles) {
    const std::size_t nv = vertices.size();
    if (nv >= (std::size_t{1} << 32)) return false;
    std::vector<std::uint32_t> start(nv + 1, 0);
    for (const Tri& t : triangles) {
        if (t[0] >= nv || t[1] >= nv || t[2] >= nv) return false;
        if (!refine::detail::ccw(vertices[t[0]], vertices[t[1]], vertices[t[2]])) return false;
        ++start[t[0]];
        ++start[t[1]];
        ++start[t[2]];
    }
    // Ends first, then filling walks each start back down to its bucket's
    // beginning.
    for (std::size_t v = 1; v <= nv; ++v) start[v] += start[v - 1];
    // Each directed edge as (start + 1) << 32 | end: one flat walk then
    // checks the buckets in turn, the start's tag telling them apart,
    // without a loop (and its mispredicted exit) per vertex.
    // Every slot is written before it is read.
    const std::size_t n = start.empty() ? 0 : start[nv];
    const auto sides = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    const auto side = [](std::size_t a, std::size_t b) { return (std::uint64_t{a + 1} << 32) | b; };
    for (const Tri& t : triangles) {
        sides[--start[t[0]]] = side(t[0], t[1]);
        sides[--start[t[1]]] = side(t[1], t[2]);
        sides[--start[t[2]]] = side(t[2], t[0]);
    }
    std::vector<std::uint32_t> seen(nv, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t x = sides[i];
        const auto tag = static_cast<std::uint32_t>(x >> 32), end = static_cast<std::uint32_t>(x);
        if (seen[end] == tag) return false;
        seen[end] = tag;
    }
    return true;
}

double twice_area(const std::vector<Uv>& v, const Tri& t) {
    const Uv a = v[t[0]], b = v[t[1]], c = v[t[2]];
    return std::fabs((b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u));
}

}  // namespace

void CDTOutput::sanitize() {
    // The edge map shows whether there is any duplicate at all: two
    // triangles with the same corners share every edge, and two triangles
    // on edge a-b have the same corners exactly when what is left of each
    // after taking a and b out is the same vertex. The passes before leave
    // none as a rule, and the map then serves the first round of thinning.
    if (plainly_clean(vertices, triangles)) return;
    const std::size_t nv0 = vertices.size();
    bool clean = true;
    for (const Tri& t : triangles) {
        if (t[0] >= nv0 || t[1] >= nv0 || t[2] >= nv0) {
            clean = false;
            break;
        }
    }
    refine::EdgeMap first;
    if (clean) {
        first = refine::build_edge_map(triangles, nv0);
        first.for_each_edge([&](std::size_t a, std::size_t b, const refine::EdgeMap::Entry* e, std::size_t n) {
            for (std::size_t i = 0; i + 1 < n && clean; ++i) {
                const Tri& x = triangles[e[i].tri];
                const std::size_t rest = x[0] + x[1] + x[2] - a - b;
                for (std::size_t j = i + 1; j < n; ++j) {
                    const Tri& y = triangles[e[j].tri];
                    if (e[j].tri != e[i].tri && y[0] + y[1] + y[2] - a - b == rest) {
                        clean = false;
                        break;
                    }
                }
            }
        });
    }
    // Duplicates by sorted key, keeping the first of each: bucketed by the
    // key's smallest vertex, each (small) bucket sorted by (key, index).
    // Keys beyond the vertices go through one sort of their own.
    if (!clean) {
        const std::size_t nv = vertices.size();
        std::vector<Tri> keys(triangles.size());
        std::vector<std::size_t> start(nv + 2, 0);
        std::vector<std::pair<Tri, std::size_t>> beyond;
        for (std::size_t i = 0; i < triangles.size(); ++i) {
            Tri k = triangles[i];
            std::sort(k.begin(), k.end());
            keys[i] = k;
            if (k[2] < nv) {
                ++start[k[0] + 2];
            } else {
                beyond.emplace_back(k, i);
            }
        }
        for (std::size_t v = 2; v < start.size(); ++v) start[v] += start[v - 1];
        std::vector<std::size_t> order(start.back());
        for (std::size_t i = 0; i < triangles.size(); ++i) {
            if (keys[i][2] < nv) order[start[keys[i][0] + 1]++] = i;
        }
        std::vector<char> marked(triangles.size(), 0);
        const auto by_key = [&](std::size_t x, std::size_t y) {
            return keys[x] != keys[y] ? keys[x] < keys[y] : x < y;
        };
        for (std::size_t v = 0; v < nv; ++v) {
            const auto b = order.begin() + static_cast<std::ptrdiff_t>(start[v]);
            const auto e = order.begin() + static_cast<std::ptrdiff_t>(start[v + 1]);
            if (e - b < 2) continue;
            std::sort(b, e, by_key);
            for (auto it = b + 1; it != e; ++it) {
                if (keys[*it] == keys[*(it - 1)]) marked[*it] = 1;
            }
        }
        std::sort(beyond.begin(), beyond.end());
        for (std::size_t i = 1; i < beyond.size(); ++i) {
            if (beyond[i].first == beyond[i - 1].first) marked[beyond[i].second] = 1;
        }
        remove_marked(triangles, marked);
    }

    for (int pass = 0; pass < 5; ++pass) {
        const refine::EdgeMap map =
            pass == 0 && clean ? std::move(first) : refine::build_edge_map(triangles, vertices.size());
        std::vector<char> marked(triangles.size(), 0);
        bool any = false;
        std::vector<std::pair<double, std::size_t>> listed;
        map.for_each_edge([&](std::size_t, std::size_t, const refine::EdgeMap::Entry* e,
                              std::size_t n) {
            if (n <= 2) return;
            listed.clear();
            for (std::size_t i = 0; i < n; ++i) {
                listed.emplace_back(twice_area(vertices, triangles[e[i].tri]), e[i].tri);
            }
            std::stable_sort(listed.begin(), listed.end(),
                             [](const auto& x, const auto& y) { return x.first > y.first; });
            for (std::size_t i = 2; i < listed.size(); ++i) {
                marked[listed[i].second] = 1;
                any = true;
            }
        });
        if (!any) break;
        remove_marked(triangles, marked);
    }
}

SeamSet CDTOutput::seam_vertices(const SizeField& field) const {
    const double du = (field.u_max - field.u_min) * 1e-6;
    const double dv = (field.v_max - field.v_min) * 1e-6;
    SeamSet seams;
    const std::size_t n = std::min(num_boundary_vertices, vertices.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Uv p = vertices[i];
        if (std::fabs(p.u - field.u_min) < du || std::fabs(p.u - field.u_max) < du ||
            std::fabs(p.v - field.v_min) < dv || std::fabs(p.v - field.v_max) < dv) {
            seams.indices.push_back(i);
        }
    }
    return seams;
}

}  // namespace tessara::cdt
