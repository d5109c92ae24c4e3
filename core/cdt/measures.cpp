// Edge map, metric edge length and shape quality of a face triangulation.
#include <algorithm>
#include <cmath>

#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"

namespace tessara::cdt::refine {

using namespace detail;

EdgeMap build_edge_map(const std::vector<Tri>& triangles, std::size_t num_vertices) {
    // Counts land two slots up, so that after the prefix sum slot v + 1 is
    // where end point v's entries start; filling advances it to where they
    // end, which leaves slot v at their start without a separate cursor
    // array.
    const std::size_t nv = num_vertices;
    EdgeMap map;
    if (nv >= (std::size_t{1} << 32) || triangles.size() >= (std::size_t{1} << 32)) return map;
    map.start.assign(nv + 2, 0);
    std::size_t* const start = map.start.data();
    for (const Tri& t : triangles) {
        const std::size_t a = t[0], b = t[1], c = t[2];
        if (a >= nv || b >= nv || c >= nv) continue;
        ++start[std::min(a, b) + 2];
        ++start[std::min(b, c) + 2];
        ++start[std::min(c, a) + 2];
    }
    for (std::size_t v = 2; v < nv + 2; ++v) start[v] += start[v - 1];
    map.entries.resize(start[nv + 1]);
    EdgeMap::Entry* const entries = map.entries.data();
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const std::size_t a = triangles[i][0], b = triangles[i][1], c = triangles[i][2];
        if (a >= nv || b >= nv || c >= nv) continue;
        const auto tri = static_cast<std::uint32_t>(i);
        entries[start[std::min(a, b) + 1]++] = {static_cast<std::uint32_t>(std::max(a, b)), tri};
        entries[start[std::min(b, c) + 1]++] = {static_cast<std::uint32_t>(std::max(b, c)), tri};
        entries[start[std::min(c, a) + 1]++] = {static_cast<std::uint32_t>(std::max(c, a)), tri};
    }
    map.start.pop_back();
    // Entries of one end point arrive in triangle order; an insertion sort on
    // the other end (stable, and groups are small) keeps each edge's
    // triangles ascending.
    for (std::size_t v = 0; v < nv; ++v) {
        for (std::size_t i = start[v] + 1; i < start[v + 1]; ++i) {
            const EdgeMap::Entry x = entries[i];
            std::size_t j = i;
            while (j > start[v] && entries[j - 1].other > x.other) {
                entries[j] = entries[j - 1];
                --j;
            }
            entries[j] = x;
        }
    }
    return map;
}

double edge_length(const SizeField* field, Uv p, Uv q) {
    const double du = q.u - p.u, dv = q.v - p.v;
    if (field == nullptr) return std::sqrt(du * du + dv * dv);
    const Uv m = midpoint(p, q);
    const double e = field->interp(field->metric_e, m.u, m.v);
    const double f = field->interp(field->metric_f, m.u, m.v);
    const double g = field->interp(field->metric_g, m.u, m.v);
    const double s = e * du * du + 2.0 * f * du * dv + g * dv * dv;
    return s > 0 ? std::sqrt(s) : 0.0;
}

double triangle_quality_metric(const SizeField* field, Uv p0, Uv p1, Uv p2) {
    const double a = edge_length(field, p0, p1);
    const double b = edge_length(field, p1, p2);
    const double c = edge_length(field, p2, p0);
    const double sum = a * a + b * b + c * c;
    if (sum < 1e-30) return 0.0;
    const double s = (a + b + c) / 2.0;
    double r = s * (s - a) * (s - b) * (s - c);
    if (r < 0) r = 0;
    return std::sqrt(r) * 6.928203230275509 / sum;
}

double smallest_angle(const SizeField* field, Uv p0, Uv p1, Uv p2) {
    return std::asin(std::sqrt(sin2_smallest(field, p0, p1, p2)));
}

std::vector<std::uint32_t> detail::triangle_neighbours(const std::vector<Tri>& tris, std::size_t nv) {
    for (const Tri& t : tris) {
        if (t[0] >= nv || t[1] >= nv || t[2] >= nv || t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return {};
    }
    std::vector<std::uint32_t> nbr(3 * tris.size(), NO_TRI);
    bool ok = true;
    build_edge_map(tris, nv).for_each_edge([&](std::size_t a, std::size_t b, const EdgeMap::Entry* e, std::size_t n) {
        if (n == 1 || !ok) return;
        if (n > 2) {
            ok = false;
            return;
        }
        std::size_t slot[2];
        bool forward[2];
        for (int j = 0; j < 2; ++j) {
            const Tri& t = tris[e[j].tri];
            std::size_t k = 0;
            while (k < 3 && !((t[k] == a && t[(k + 1) % 3] == b) || (t[k] == b && t[(k + 1) % 3] == a))) ++k;
            slot[j] = k;
            forward[j] = k < 3 && t[k] == a;
        }
        if (slot[0] == 3 || slot[1] == 3 || forward[0] == forward[1] || e[0].tri == e[1].tri) {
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
