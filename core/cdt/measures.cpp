// Edge map, metric edge length and shape quality of a face triangulation.
#include <algorithm>
#include <cmath>

#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"

namespace tessara::cdt::refine {

using namespace detail;

EdgeMap build_edge_map(const std::vector<Tri>& triangles, std::size_t num_vertices) {
    EdgeMap map;
    map.start.assign(num_vertices + 1, 0);
    const auto valid = [&](const Tri& t) {
        return t[0] < num_vertices && t[1] < num_vertices && t[2] < num_vertices;
    };
    for (const Tri& t : triangles) {
        if (!valid(t)) continue;
        for (int k = 0; k < 3; ++k) ++map.start[std::min(t[k], t[(k + 1) % 3]) + 1];
    }
    for (std::size_t v = 0; v < num_vertices; ++v) map.start[v + 1] += map.start[v];
    map.entries.resize(map.start[num_vertices]);
    std::vector<std::size_t> fill(map.start.begin(), map.start.end() - 1);
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        const Tri& t = triangles[i];
        if (!valid(t)) continue;
        for (int k = 0; k < 3; ++k) {
            const std::size_t a = t[k], b = t[(k + 1) % 3];
            map.entries[fill[std::min(a, b)]++] = {std::max(a, b), i};
        }
    }
    // Entries of one end point arrive in triangle order; an insertion sort on
    // the other end (stable, and groups are small) keeps each edge's
    // triangles ascending.
    for (std::size_t v = 0; v < num_vertices; ++v) {
        for (std::size_t i = map.start[v] + 1; i < map.start[v + 1]; ++i) {
            const EdgeMap::Entry x = map.entries[i];
            std::size_t j = i;
            while (j > map.start[v] && map.entries[j - 1].other > x.other) {
                map.entries[j] = map.entries[j - 1];
                --j;
            }
            map.entries[j] = x;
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

}  // namespace tessara::cdt::refine
