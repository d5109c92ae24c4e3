/*
 * Builds a three-band strip in UV between a pole and a row of existing boundary vertices. It
 * appends two rings that copy the row's u values at 0.33 and 0.67 of the v distance from the pole,
 * plus one pole vertex at the middle of [u0, u1]. Triangles then follow band by band: a fan from
 * the pole to the inner ring, a quad strip between the rings, and a quad strip from the outer ring
 * to the row's own vertex indices. pole_at_top picks one winding or its mirror for every band.
 */
#include "core/utils/pole_fan.hpp"

namespace tessara::utils {

void add_multi_ring_pole_fan(std::vector<Uv>& verts_uv, std::vector<Tri>& tris,
                             const std::vector<std::pair<double, std::size_t>>& boundary_row,
                             double u0, double u1, double v_pole, double v_boundary,
                             bool pole_at_top) {
    const std::size_t n = boundary_row.size();
    const double u_mid = (u0 + u1) * 0.5;
    const double dv = v_boundary - v_pole;
    // With fewer than two entries there is no gap to span, so only the pole vertex is appended and
    // no triangle.
    if (n <= 1) {
        verts_uv.push_back({u_mid, v_pole});
        return;
    }
    // New vertices start at base: ring one fills base..base+n-1, ring two base+n..base+2n-1, and
    // the pole sits at base+2n, so for n = 3 the pole is base+6.
    const std::size_t base = verts_uv.size();
    verts_uv.reserve(base + 2 * n + 1);
    for (const auto& entry : boundary_row) verts_uv.push_back({entry.first, v_pole + dv * 0.33});
    for (const auto& entry : boundary_row) verts_uv.push_back({entry.first, v_pole + dv * 0.67});
    verts_uv.push_back({u_mid, v_pole});

    const std::size_t pole = base + 2 * n;
    auto r1 = [&](std::size_t k) { return base + k; };
    auto r2 = [&](std::size_t k) { return base + n + k; };
    // b yields the entry's own vertex index, already in verts_uv, so the outer band stitches to
    // existing vertices rather than new ones.
    auto b = [&](std::size_t k) { return boundary_row[k].second; };
    // Each gap k gets one fan triangle plus two per band, so 5(n - 1) in all, e.g. 10 for n = 3.
    tris.reserve(tris.size() + 5 * (n - 1));
    for (std::size_t k = 0; k + 1 < n; ++k) {
        tris.push_back(pole_at_top ? Tri{pole, r1(k), r1(k + 1)} : Tri{pole, r1(k + 1), r1(k)});
    }
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (pole_at_top) {
            tris.push_back({r1(k), r2(k), r2(k + 1)});
            tris.push_back({r1(k), r2(k + 1), r1(k + 1)});
        } else {
            tris.push_back({r1(k), r2(k + 1), r2(k)});
            tris.push_back({r1(k), r1(k + 1), r2(k + 1)});
        }
    }
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (pole_at_top) {
            tris.push_back({r2(k), b(k), b(k + 1)});
            tris.push_back({r2(k), b(k + 1), r2(k + 1)});
        } else {
            tris.push_back({r2(k), b(k + 1), b(k)});
            tris.push_back({r2(k), r2(k + 1), b(k + 1)});
        }
    }
}

}  // namespace tessara::utils
