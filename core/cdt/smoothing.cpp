// Laplacian smoothing of the vertices refinement inserted, on the live
// triangulation before export.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"
#include "core/predicates/predicates.hpp"

namespace tessara::cdt::refine {

using namespace detail;
using delaunay2d::VertexHandle;

namespace {

// sin2_smallest of a triangle in a Euclidean frame when it may be under 20
// degrees, and 1 when it certainly is not. Smoothing compares a value only
// with one under 20 degrees, so any value from 20 degrees up gives the same
// answers, and the test for it needs no division: with the same c^2 and
// product as sin2_smallest (its cross product negated; its product of the
// two longest sides, the largest of the three), a product times SIN2_20 that
// rounds below c^2 is below it exactly, and then the quotient rounds to
// SIN2_20 or above.
double sin2_below_20(Uv p0, Uv p1, Uv p2) {
    const double ux = p1.u - p0.u, uy = p1.v - p0.v;
    const double vx = p2.u - p1.u, vy = p2.v - p1.v;
    const double wx = p0.u - p2.u, wy = p0.v - p2.v;
    const double l0 = ux * ux + uy * uy, l1 = vx * vx + vy * vy, l2 = wx * wx + wy * wy;
    const double c = ux * wy - uy * wx;
    // The product of the two longest sides, as sin2_smallest picks it.
    const double prod = std::max({l0 * l1, l1 * l2, l0 * l2});
    if (prod > 0 && c * c > SIN2_20 * prod) return 1.0;
    return sin2_smallest(p0, p1, p2);
}

// A face after the move: whether it turns (is not strictly counter-clockwise)
// and its sin2_below_20 when it does not. The cross product of the 20 degree
// test is the orientation negated (p0 as the pivot), and when it clears both
// that test and the exact predicate's first filter (Shewchuk's bound A, which
// holds for any pivot) neither the predicate nor anything else is needed.
struct Moved {
    bool turns;
    double q;
};
Moved oriented_below_20(Uv p0, Uv p1, Uv p2) {
    constexpr double BOUND = predicates::detail::CCW_ERRBOUND_A;
    const double ux = p1.u - p0.u, uy = p1.v - p0.v;
    const double vx = p2.u - p1.u, vy = p2.v - p1.v;
    const double wx = p0.u - p2.u, wy = p0.v - p2.v;
    const double l0 = ux * ux + uy * uy, l1 = vx * vx + vy * vy, l2 = wx * wx + wy * wy;
    const double left = ux * wy, right = uy * wx;
    const double c = left - right;
    const double prod = std::max({l0 * l1, l1 * l2, l0 * l2});
    if (c < 0 && -c >= BOUND * (std::fabs(left) + std::fabs(right)) && prod > 0 && c * c > SIN2_20 * prod) {
        return {false, 1.0};
    }
    if (!ccw(p0, p1, p2)) return {true, 0.0};
    return {false, sin2_below_20(p0, p1, p2)};
}

// The same in the face's metric when a field is given.
double sin2_below_20(const SizeField* field, Uv p0, Uv p1, Uv p2) {
    if (field == nullptr) return sin2_below_20(p0, p1, p2);
    const Frame fr = frame_at(field, centroid(p0, p1, p2));
    return sin2_below_20(fr.map(p0), fr.map(p1), fr.map(p2));
}

// p moved half way to the mean of the m points at[list[k]]: u and v in the
// two lanes of one vector where the compiler offers them, each lane rounded
// as the scalar steps would be (the same sums in the same order). With
// TERMS > 0 the list holds TERMS entries, the ones past m naming a point at
// (+0, +0): adding +0 leaves a sum that starts at +0 as it is, and a loop of
// fixed length has no exit for the valence to mispredict.
template <std::size_t TERMS>
Uv halfway_to_mean(Uv p, const Uv* at, const VertexHandle* list, std::size_t m) {
    const double n = static_cast<double>(m);
    const std::size_t terms = TERMS > 0 ? TERMS : m;
#if defined(__GNUC__)
    typedef double Lanes __attribute__((vector_size(16)));
    Lanes s = {0.0, 0.0};
    for (std::size_t k = 0; k < terms; ++k) s += Lanes{at[list[k]].u, at[list[k]].v};
    const Lanes a = {p.u, p.v};
    const Lanes q = a + (s / Lanes{n, n} - a) * Lanes{0.5, 0.5};
    return {q[0], q[1]};
#else
    double su = 0.0, sv = 0.0;
    for (std::size_t k = 0; k < terms; ++k) {
        su += at[list[k]].u;
        sv += at[list[k]].v;
    }
    return {p.u + (su / n - p.u) * 0.5, p.v + (sv / n - p.v) * 0.5};
#endif
}

}  // namespace

void smooth(CDT& cdt, unsigned iterations, const SizeField* field) {
    if (iterations == 0) return;
    smooth(cdt, iterations, field, cdt.triangulation.inner_faces(), cdt.triangulation.constraint_vertices());
}

void smooth(CDT& cdt, unsigned iterations, const SizeField* field,
            const std::vector<std::array<VertexHandle, 3>>& faces, const std::vector<char>& on_constraint) {
    if (iterations == 0) return;
    auto& tri = cdt.triangulation;
    const std::size_t nv = tri.num_vertices();

    // Input points and vertices on constraint edges (refinement puts points
    // on the wire) keep their place, so the face keeps its outline.
    std::vector<char> fixed(nv, 0);
    for (auto h : cdt.input_handles) {
        if (h < nv) fixed[h] = 1;
    }
    for (std::size_t v = 0; v < nv; ++v) {
        if (v < on_constraint.size() && on_constraint[v]) fixed[v] = 1;
    }

    // Incident faces as flat lists, and with each the corner after the
    // vertex in the face's counter-clockwise order.
    std::vector<std::size_t> fstart(nv + 1, 0);
    for (const auto& f : faces) {
        for (auto x : f) ++fstart[x + 1];
    }
    for (std::size_t v = 0; v < nv; ++v) fstart[v + 1] += fstart[v];
    // Buffers every entry of which is written before it is read go without
    // the zero fill of a vector.
    const auto vfaces = std::make_unique_for_overwrite<std::size_t[]>(fstart[nv]);
    const auto after = std::make_unique_for_overwrite<VertexHandle[]>(fstart[nv]);
    // Per vertex the sum of the corners after it less the sum of those
    // before it over its faces (modulo 2^64, far above any true difference).
    // The faces of a triangulation around a vertex form one fan; a closed
    // fan names each neighbour once after the vertex and once before it, and
    // an open one has a first neighbour only after it and a last only before
    // it, so the difference is zero exactly when the fan is closed.
    std::vector<std::uint64_t> open_fan(nv, 0);
    {
        std::vector<std::size_t> fill(fstart.begin(), fstart.end() - 1);
        for (std::size_t i = 0; i < faces.size(); ++i) {
            const auto& f = faces[i];
            for (int k = 0; k < 3; ++k) {
                const std::size_t x = f[k];
                const std::size_t at = fill[x]++;
                after[at] = f[(k + 1) % 3];
                vfaces[at] = i;
                open_fan[x] += std::uint64_t{f[(k + 1) % 3]} - std::uint64_t{f[(k + 2) % 3]};
            }
        }
    }
    // Neighbours, sorted and unique. Handing each vertex to the corners
    // after it, in vertex order, gives every vertex the corners before it
    // in its faces, sorted: in a closed fan each neighbour once. An open fan
    // (the hull) lacks one, and its vertex, when it moves at all, gets its
    // list from its faces instead. A list has room for two entries per
    // face, as many as any list of a face's corners could need.
    std::vector<std::size_t> nstart(nv + 1);
    for (std::size_t v = 0; v <= nv; ++v) nstart[v] = 2 * fstart[v];
    const auto nbr = std::make_unique_for_overwrite<VertexHandle[]>(nstart[nv]);
    std::vector<std::size_t> ncount(nv, 0);
    {
        std::vector<std::size_t> tail(nstart.begin(), nstart.end() - 1);
        std::size_t* const tl = tail.data();
        VertexHandle* const nb = nbr.get();
        const VertexHandle* const af = after.get();
        for (std::size_t w = 0; w < nv; ++w) {
            for (std::size_t k = fstart[w]; k < fstart[w + 1]; ++k) nb[tl[af[k]]++] = static_cast<VertexHandle>(w);
        }
        for (std::size_t v = 0; v < nv; ++v) ncount[v] = tail[v] - nstart[v];
        std::vector<VertexHandle> around;
        for (std::size_t v = 0; v < nv; ++v) {
            if (fixed[v] || open_fan[v] == 0) continue;
            around.clear();
            for (std::size_t k = fstart[v]; k < fstart[v + 1]; ++k) {
                for (auto x : faces[vfaces[k]]) {
                    if (x != v) around.push_back(x);
                }
            }
            std::sort(around.begin(), around.end());
            around.erase(std::unique(around.begin(), around.end()), around.end());
            std::copy(around.begin(), around.end(), nbr.get() + nstart[v]);
            ncount[v] = around.size();
        }
    }
    // Lists of up to SHORT neighbours again, padded to SHORT entries.
    constexpr std::size_t SHORT = 8;
    std::vector<VertexHandle> short_nbr(nv * SHORT, static_cast<VertexHandle>(nv));
    for (std::size_t v = 0; v < nv; ++v) {
        if (ncount[v] > SHORT) continue;
        std::copy(nbr.get() + nstart[v], nbr.get() + nstart[v] + ncount[v],
                  short_nbr.begin() + static_cast<std::ptrdiff_t>(v * SHORT));
    }

    // One more position, kept at (+0, +0), that padded lists name.
    std::vector<Uv> pos(nv + 1, Uv{0.0, 0.0}), next;
    const auto moving = std::make_unique_for_overwrite<char[]>(nv);
    const auto old_worst = std::make_unique_for_overwrite<double[]>(nv);
    std::vector<unsigned> worst_at(nv, 0);  // iteration + 1 that measured old_worst
    const auto face_q = std::make_unique_for_overwrite<double[]>(faces.size());
    const auto measured = std::make_unique_for_overwrite<double[]>(faces.size());
    std::vector<char> known(faces.size(), 0), known_next(faces.size(), 0);
    const auto quality = [field](const std::array<VertexHandle, 3>& f, const std::vector<Uv>& at) {
        return sin2_below_20(field, at[f[0]], at[f[1]], at[f[2]]);
    };
    std::vector<std::size_t> work;
    for (std::size_t v = 0; v < nv; ++v) pos[v] = tri.vertex(static_cast<VertexHandle>(v));
    // The position the engine keeps for p (see Triangulation::set_vertex):
    // the moves are handed over once at the end, and until then each sweep
    // works on what the engine would hold. Input it would refuse goes to it
    // at once, so that it throws as before.
    std::vector<char> moved(nv, 0);
    const auto settled = [&](VertexHandle v, Uv p) {
        double q[2] = {p.u, p.v};
        for (double& c : q) {
            if (!std::isfinite(c) || std::abs(c) > delaunay2d::Triangulation::MAX_COORDINATE) {
                tri.set_vertex(v, p);
                return tri.vertex(v);
            }
            if (std::abs(c) < predicates::MIN_COORDINATE) c = 0.0;
        }
        return Uv{q[0], q[1]};
    };
    for (unsigned it = 0; it < iterations; ++it) {
        next = pos;
        {
            // Plain pointers: a store through a char flag may alias any
            // vector's bookkeeping, which would be reloaded at every step.
            const Uv* const at = pos.data();
            Uv* const to = next.data();
            char* const mv = moving.get();
            const char* const fx = fixed.data();
            const std::size_t* const ns = nstart.data();
            const std::size_t* const nc = ncount.data();
            const VertexHandle* const nb = nbr.get();
            const VertexHandle* const sn = short_nbr.data();
            for (std::size_t v = 0; v < nv; ++v) {
                mv[v] = 0;
                const std::size_t m = nc[v];
                if (fx[v] || m == 0) continue;
                const Uv p = at[v];
                const Uv q = m <= SHORT ? halfway_to_mean<SHORT>(p, at, sn + v * SHORT, m)
                                        : halfway_to_mean<0>(p, at, nb + ns[v], m);
                to[v] = q;
                mv[v] = !(q == p);
            }
        }
        // A moving corner's worst face before the move, taken when a face
        // under 20 degrees first asks for it (positions stay put until the
        // iteration ends). Each face's quality once; a face the last
        // iteration measured at its final corners keeps that value.
        const auto worst_before = [&](std::size_t x) {
            if (worst_at[x] != it + 1) {
                double w = std::numeric_limits<double>::infinity();
                for (std::size_t k = fstart[x]; k < fstart[x + 1]; ++k) {
                    const std::size_t i = vfaces[k];
                    if (!known[i]) {
                        face_q[i] = quality(faces[i], pos);
                        known[i] = 1;
                    }
                    w = std::min(w, face_q[i]);
                }
                old_worst[x] = w;
                worst_at[x] = it + 1;
            }
            return old_worst[x];
        };
        // A face that would turn sends its moving corners back, and a face
        // that would become a sliver worse than a corner's worst face so far
        // sends that corner back (worse than 20 degrees and worse than
        // before); their other faces are then looked at again with the
        // restored positions.
        // Every face once, last first, and a face put back on the list
        // before the rest. known_next needs no reset: a face with a moving
        // corner at the end had one at the start, and was measured then.
        work.clear();
        std::size_t sweep = faces.size();
        while (!work.empty() || sweep > 0) {
            std::size_t fi;
            if (!work.empty()) {
                fi = work.back();
                work.pop_back();
            } else {
                fi = --sweep;
            }
            const auto f = faces[fi];
            const char* const mv = moving.get();
            if (!(mv[f[0]] | mv[f[1]] | mv[f[2]])) continue;
            const Uv* const to = next.data();
            const Uv a = to[f[0]], b = to[f[1]], c = to[f[2]];
            const Moved m = field == nullptr ? oriented_below_20(a, b, c)
                                             : Moved{!ccw(a, b, c), 0.0};
            const bool turns = m.turns;
            const double q = field == nullptr || turns ? m.q : sin2_below_20(field, a, b, c);
            // Measured at the corners as they stand now; a corner sent back
            // below puts the face on the list again, so the last value met
            // is the one at the final corners.
            measured[fi] = q;
            known_next[fi] = !turns;
            // A face at 20 degrees or better sends no corner back.
            if (!turns && !(q < SIN2_20)) continue;
            for (auto x : f) {
                if (!moving[x] || !(turns || breaks_angle_floor(q, worst_before(x)))) continue;
                moving[x] = 0;
                next[x] = pos[x];
                for (std::size_t k = fstart[x]; k < fstart[x + 1]; ++k) work.push_back(vfaces[k]);
            }
        }
        // A face with a corner that moved keeps its measured value when it
        // has one; a face whose corners all stayed keeps what it had.
        for (std::size_t i = 0; i < faces.size(); ++i) {
            const auto& f = faces[i];
            if (!(moving[f[0]] | moving[f[1]] | moving[f[2]])) continue;
            known[i] = known_next[i];
            face_q[i] = measured[i];
        }
        bool any = false;
        for (std::size_t v = 0; v < nv; ++v) {
            if (moving[v]) {
                pos[v] = settled(static_cast<VertexHandle>(v), next[v]);
                any = true;
                moved[v] = 1;
                // Should the engine keep another position, the values
                // measured at `next` no longer hold.
                if (!(pos[v] == next[v])) {
                    for (std::size_t k = fstart[v]; k < fstart[v + 1]; ++k) known[vfaces[k]] = 0;
                }
            }
        }
        if (!any) break;
    }
    for (std::size_t v = 0; v < nv; ++v) {
        if (moved[v]) tri.set_vertex(static_cast<VertexHandle>(v), pos[v]);
    }
}

}  // namespace tessara::cdt::refine
