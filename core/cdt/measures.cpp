// Edge map, smallest angle and triangle neighbours of a face triangulation.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"

namespace tessara::cdt::refine {

using namespace detail;

namespace {

// The Hilbert curve four levels at a time. Level by level (as
// make_hilbert_table walks its four) each quadrant adds two bits to the index
// and may reflect or swap the rest: below a level the remaining bits are
// complemented and/or x and y exchanged, a state of two flags (bit 0
// swapped, bit 1 complemented). Per state and 4 bits of x and of y the table
// holds the 8 bits of the index those levels give and the state after them.
struct HilbertStep {
    std::uint8_t digits, state;
};
using HilbertTable = std::array<std::array<HilbertStep, 256>, 4>;

HilbertTable make_hilbert_table() {
    HilbertTable t{};
    for (unsigned st = 0; st < 4; ++st) {
        for (unsigned cx = 0; cx < 16; ++cx) {
            for (unsigned cy = 0; cy < 16; ++cy) {
                unsigned x = (st & 1u) ? cy : cx, y = (st & 1u) ? cx : cy;
                if (st & 2u) {
                    x ^= 15u;
                    y ^= 15u;
                }
                unsigned d = 0, next = st;
                for (unsigned s = 8; s > 0; s /= 2) {
                    const unsigned rx = (x & s) ? 1 : 0, ry = (y & s) ? 1 : 0;
                    d += s * s * ((3 * rx) ^ ry);
                    if (ry == 0) {
                        if (rx == 1) {
                            x = 15 - x;
                            y = 15 - y;
                            next ^= 2u;
                        }
                        std::swap(x, y);
                        next ^= 1u;
                    }
                }
                t[st][cx << 4 | cy] = {static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(next)};
            }
        }
    }
    return t;
}

}  // namespace

std::uint32_t detail::hilbert_index(double u, double v, double u0, double v0, double scale) {
    static const HilbertTable table = make_hilbert_table();
    const auto x = static_cast<std::uint32_t>(std::clamp((u - u0) * scale, 0.0, 65535.0));
    const auto y = static_cast<std::uint32_t>(std::clamp((v - v0) * scale, 0.0, 65535.0));
    std::uint32_t d = 0;
    unsigned st = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const HilbertStep e = table[st][((x >> shift) & 15u) << 4 | ((y >> shift) & 15u)];
        d = d << 8 | e.digits;
        st = e.state;
    }
    return d;
}

EdgeMap build_edge_map(const std::vector<Tri>& triangles, std::size_t num_vertices) {
    // Counts per smaller end point, then the lists filled in order by
    // scatter_sides.
    const std::size_t nv = num_vertices;
    EdgeMap map;
    if (nv >= (std::size_t{1} << 32) || triangles.size() >= (std::size_t{1} << 32)) return map;
    map.start.assign(nv + 1, 0);
    std::size_t* const start = map.start.data();
    // Both sorts' counts in one walk.
    std::vector<std::size_t> larger(nv + 1, 0);
    for (const Tri& t : triangles) {
        const std::size_t a = t[0], b = t[1], c = t[2];
        if ((a >= nv) | (b >= nv) | (c >= nv)) continue;
        ++start[std::min(a, b) + 1];
        ++start[std::min(b, c) + 1];
        ++start[std::min(c, a) + 1];
        ++larger[std::max(a, b) + 1];
        ++larger[std::max(b, c) + 1];
        ++larger[std::max(c, a) + 1];
    }
    for (std::size_t v = 1; v <= nv; ++v) start[v] += start[v - 1];
    map.entries.resize(start[nv]);
    // Filling moves each start to the next end point's; put back after.
    scatter_sides_counted(triangles, nv, larger.data(), start, map.entries.data());
    for (std::size_t v = nv; v > 0; --v) start[v] = start[v - 1];
    start[0] = 0;
    return map;
}

void scatter_sides(const std::vector<Tri>& triangles, std::size_t nv, std::size_t* cursor, EdgeMap::Entry* out) {
    std::vector<std::size_t> larger(nv + 1, 0);
    for (const Tri& t : triangles) {
        const std::size_t a = t[0], b = t[1], c = t[2];
        if ((a >= nv) | (b >= nv) | (c >= nv)) continue;
        ++larger[std::max(a, b) + 1];
        ++larger[std::max(b, c) + 1];
        ++larger[std::max(c, a) + 1];
    }
    scatter_sides_counted(triangles, nv, larger.data(), cursor, out);
}

void scatter_sides_counted(const std::vector<Tri>& triangles, std::size_t nv, std::size_t* larger,
                           std::size_t* cursor, EdgeMap::Entry* out) {
    // A stable counting sort by the larger end point, in triangle order,
    // then a stable one by the smaller end into the caller's lists: each
    // list comes out in (larger end, triangle) order with no comparison,
    // where sorting each list after bucketing mispredicted nearly every
    // step of its short insertion sorts.
    for (std::size_t v = 1; v <= nv; ++v) larger[v] += larger[v - 1];
    // Each side, bucketed by the larger end; the second walk is then flat,
    // with no loop (and mispredicted exit) per end point. Every slot is
    // written before it is read.
    struct Side {
        std::uint32_t smaller, larger, tri;
    };
    const std::size_t n = larger[nv];
    const auto sides = std::make_unique_for_overwrite<Side[]>(n);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const std::size_t a = triangles[i][0], b = triangles[i][1], c = triangles[i][2];
        if ((a >= nv) | (b >= nv) | (c >= nv)) continue;
        const auto tri = static_cast<std::uint32_t>(i);
        const auto put = [&](std::size_t x, std::size_t y) {
            const std::size_t hi = std::max(x, y);
            sides[larger[hi]++] = {static_cast<std::uint32_t>(std::min(x, y)), static_cast<std::uint32_t>(hi), tri};
        };
        put(a, b);
        put(b, c);
        put(c, a);
    }
    for (std::size_t i = 0; i < n; ++i) out[cursor[sides[i].smaller]++] = {sides[i].larger, sides[i].tri};
}

double smallest_angle(const SizeField* field, Uv p0, Uv p1, Uv p2) {
    return std::asin(std::sqrt(sin2_smallest(field, p0, p1, p2)));
}

std::vector<std::uint32_t> detail::triangle_neighbours(const std::vector<Tri>& tris, std::size_t nv) {
    return triangle_neighbours(tris, nv, build_edge_map(tris, nv));
}

std::vector<std::uint32_t> detail::triangle_neighbours(const std::vector<Tri>& tris, std::size_t nv,
                                                       const EdgeMap& map) {
    for (const Tri& t : tris) {
        if (t[0] >= nv || t[1] >= nv || t[2] >= nv || t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return {};
    }
    std::vector<std::uint32_t> nbr(3 * tris.size(), NO_TRI);
    bool ok = true;
    map.for_each_edge([&](std::size_t a, std::size_t b, const EdgeMap::Entry* e, std::size_t n) {
        if (n == 1 || !ok) return;
        if (n > 2) {
            ok = false;
            return;
        }
        // Each entry's triangle holds a and b (its side gave the entry) and
        // has distinct corners (checked above), so the side is the one
        // before its third corner.
        std::size_t slot[2];
        bool forward[2];
        for (int j = 0; j < 2; ++j) {
            const Tri& t = tris[e[j].tri];
            const std::size_t c = t[0] + t[1] + t[2] - a - b;
            const std::size_t at_c = static_cast<std::size_t>(t[1] == c) + 2 * static_cast<std::size_t>(t[2] == c);
            const std::size_t k = at_c == 0 ? 1 : (at_c == 1 ? 2 : 0);
            slot[j] = k;
            forward[j] = t[k] == a;
        }
        if (forward[0] == forward[1] || e[0].tri == e[1].tri) {
            ok = false;
            return;
        }
        nbr[3 * e[0].tri + slot[0]] = static_cast<std::uint32_t>(e[1].tri);
        nbr[3 * e[1].tri + slot[1]] = static_cast<std::uint32_t>(e[0].tri);
    });
    if (!ok) return {};
    return nbr;
}

}  // namespace tessara::cdt::refine
