// Near a pole or a cone's apex the metric turns fast from one triangle to the
// next: refinement places points by the metric at a triangle's centroid and
// smoothing averages in UV, so a few triangles there can end under 20 degrees
// with no wire corner to explain them. Moving one of their interior vertices
// by a fraction of an edge, measured in the metric, is enough to lift them.
#include "core/cdt/mend.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"

namespace tessara::cdt::refine {

using namespace detail;

namespace {

constexpr double LONG_LIMIT = 1.4;
constexpr double SHORT_LIMIT = 0.3;
// Compass search: first step a quarter of the vertex's mean metric edge,
// halved down to 1/64 of that.
constexpr double FIRST_STEP = 0.25;
constexpr int HALVINGS = 6;
constexpr int ROUNDS = 3;
// Moves aim a degree above the floor: a triangle left at 20.001 degrees in
// this pass's reading of the metric may read 19.999 in another's.
constexpr double SIN2_21 = 0.12842758726130293;

struct Ring {
    std::vector<std::uint32_t> offset, tris;
};

Ring incidence(const std::vector<Tri>& tris, std::size_t nv) {
    Ring r;
    r.offset.assign(nv + 1, 0);
    for (const Tri& t : tris) {
        for (std::size_t v : t) ++r.offset[v + 1];
    }
    for (std::size_t v = 0; v < nv; ++v) r.offset[v + 1] += r.offset[v];
    r.tris.resize(r.offset[nv]);
    std::vector<std::uint32_t> fill(r.offset.begin(), r.offset.end() - 1);
    for (std::size_t i = 0; i < tris.size(); ++i) {
        for (std::size_t v : tris[i]) r.tris[fill[v]++] = static_cast<std::uint32_t>(i);
    }
    return r;
}

// Vertices on an edge held by one triangle.
std::vector<char> border_vertices(const std::vector<Tri>& tris, std::size_t nv) {
    std::vector<std::uint64_t> keys;
    keys.reserve(3 * tris.size());
    for (const Tri& t : tris) {
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t a = t[k], b = t[(k + 1) % 3];
            keys.push_back(std::min(a, b) << 32 | std::max(a, b));
        }
    }
    std::sort(keys.begin(), keys.end());
    std::vector<char> border(nv, 0);
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i;
        while (j < keys.size() && keys[j] == keys[i]) ++j;
        if (j - i == 1) border[keys[i] >> 32] = border[keys[i] & 0xFFFFFFFFu] = 1;
        i = j;
    }
    return border;
}

}  // namespace

std::size_t mend_metric_angles(CDTOutput& mesh, const SizeField& field) {
    auto& pts = mesh.vertices;
    const auto& tris = mesh.triangles;
    const auto quality = [&](const Tri& t) { return sin2_smallest(&field, pts[t[0]], pts[t[1]], pts[t[2]]); };
    const auto any_bad = [&] {
        return std::any_of(tris.begin(), tris.end(), [&](const Tri& t) { return quality(t) < SIN2_20; });
    };
    if (tris.empty() || !any_bad()) return 0;

    const std::size_t nv = pts.size();
    const Ring ring = incidence(tris, nv);
    const std::vector<char> border = border_vertices(tris, nv);

    // The rule of every other pass holds: the worst triangle around v does
    // not end under 20 degrees and worse than it was. Nor may a move trade a
    // triangle the wire pins under 20 degrees (at a pole, at a sharp corner)
    // for a free one: no triangle around v above 20 degrees where v started
    // falls under it. A move is better when it leaves fewer triangles under
    // 20 degrees, then when the triangles' shapes up to 21 degrees sum to
    // more. Nothing when a
    // triangle turns over or an edge of v leaves the band further than it
    // was.
    struct Score {
        int bad = 0;
        double sum = 0.0, worst = 2.0;
        bool ok = true;
        bool beats(const Score& o) const { return ok && (!o.ok || bad < o.bad || (bad == o.bad && sum > o.sum)); }
    };
    std::vector<char> was_good;
    double start_worst = 0.0;
    const auto score = [&](std::size_t v, Uv p, bool start) {
        Score s;
        if (start) was_good.clear();
        for (std::uint32_t k = ring.offset[v], n = 0; k < ring.offset[v + 1]; ++k, ++n) {
            const Tri& t = tris[ring.tris[k]];
            Uv q[3];
            for (int i = 0; i < 3; ++i) q[i] = t[i] == v ? p : pts[t[i]];
            if (!(orient_sign(q[0], q[1], q[2]) > 0)) s.ok = false;
            const double sq = sin2_smallest(&field, q[0], q[1], q[2]);
            if (start) was_good.push_back(sq >= SIN2_20);
            if (sq < SIN2_20) {
                ++s.bad;
                if (was_good[n]) s.ok = false;
            }
            s.worst = std::min(s.worst, sq);
            if (!start && breaks_angle_floor(s.worst, start_worst)) s.ok = false;
            s.sum += std::min(sq, SIN2_21);
            for (int i = 0; i < 3; ++i) {
                if (t[i] != v) continue;
                for (int j = 1; j < 3; ++j) {
                    const Uv w = q[(i + j) % 3];
                    const double h = local_h(field, midpoint(p, w));
                    const double now = edge_length(&field, p, w);
                    const double before = edge_length(&field, pts[v], w);
                    if (now > LONG_LIMIT * h && now > before) s.ok = false;
                    if (now < SHORT_LIMIT * h && now < before) s.ok = false;
                }
            }
            if (!s.ok && !start) return s;
        }
        return s;
    };

    std::size_t moves = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::size_t> work;
        for (const Tri& t : tris) {
            if (!(quality(t) < SIN2_20)) continue;
            for (std::size_t v : t) {
                if (v >= mesh.num_boundary_vertices && !border[v]) work.push_back(v);
            }
        }
        std::sort(work.begin(), work.end());
        work.erase(std::unique(work.begin(), work.end()), work.end());
        std::size_t moved = 0;
        for (std::size_t v : work) {
            Uv p = pts[v];
            Score best = score(v, p, true);
            if (!best.ok) continue;
            start_worst = best.worst;
            double mean = 0.0;
            std::size_t edges = 0;
            for (std::uint32_t k = ring.offset[v]; k < ring.offset[v + 1]; ++k) {
                for (std::size_t w : tris[ring.tris[k]]) {
                    if (w == v) continue;
                    mean += edge_length(&field, p, pts[w]);
                    ++edges;
                }
            }
            if (edges == 0) continue;
            const Frame fr = frame_at(&field, p);
            double step = FIRST_STEP * mean / static_cast<double>(edges);
            for (int halving = 0, tries = 0; halving <= HALVINGS && step > 0 && tries < 64; ++tries) {
                Uv best_p = p;
                Score best_q = best;
                for (int d = 0; d < 8; ++d) {
                    const double angle = d * 0.7853981633974483;
                    const Uv off = fr.unmap({step * std::cos(angle), step * std::sin(angle)});
                    const Uv c{p.u + off.u, p.v + off.v};
                    const Score q = score(v, c, false);
                    if (q.beats(best_q)) {
                        best_q = q;
                        best_p = c;
                    }
                }
                if (best_q.beats(best)) {
                    p = best_p;
                    best = best_q;
                } else {
                    step *= 0.5;
                    ++halving;
                }
            }
            if (p.u != pts[v].u || p.v != pts[v].v) {
                pts[v] = p;
                ++moved;
            }
        }
        moves += moved;
        if (moved == 0 || !any_bad()) break;
    }
    return moves;
}

}  // namespace tessara::cdt::refine
