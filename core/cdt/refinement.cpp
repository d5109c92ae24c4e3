// Size-driven Delaunay refinement of the live triangulation (after Ruppert,
// "A Delaunay Refinement Algorithm for Quality 2-Dimensional Mesh
// Generation", 1995, with its segment splitting restricted: the caller's wire
// is the mesh boundary and is not split below the split pass's own 1.4
// limit).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"
#include "core/cdt/region.hpp"
#include "core/predicates/predicates.hpp"

namespace tessara::cdt::refine {

using namespace detail;
using delaunay2d::FaceHandle;
using delaunay2d::VertexHandle;

namespace {

constexpr double DEG_TO_RAD = 0.017453292519943295;
constexpr double DEFAULT_ANGLE = 0.3490658503988659;  // 20 degrees
constexpr double MAX_FINITE = std::numeric_limits<double>::max();
constexpr double SQRT3_2 = 0.8660254037844386;

// The split pass leaves edges up to 1.4 times the wanted size and the
// collapse pass merges interior edges under 0.7 times it. Refinement that
// stopped at the wanted size itself inserted about 1.8 times the final
// points, and the collapse pass then took half of them out again (leaving
// them listed but unused); refining only while an edge is longer than this
// factor lands the edges in the band directly. In the plane (no field) the
// split limit itself: what refinement leaves above it the split pass
// bisects, and fewer points then need collapsing. Under a field the
// UV-Delaunay points only approximate the metric, and stopping short of the
// limit keeps the triangles the split pass makes out of the angle floor's way.
constexpr double BAND = 1.3;
constexpr double BAND_UV = 1.4;
// Metric area per inserted point when refinement has ended, in units of h^2.
constexpr double POINT_AREA = 0.7;

// The live triangulation is Delaunay in UV, not in a size field's metric:
// under a stretched metric every point inserted for an angle leaves new
// triangles that are thin in the metric, and refinement for angles would not
// end. With a field a point is therefore inserted only at this fraction of
// the wanted size or further from every vertex of its conflict region (in
// the metric); the metric quality flips after export then turn the well
// spaced points into well shaped triangles.
//
// Without a field the triangulation is Delaunay in the right plane and
// refinement for angles ends on its own, except at a corner of the wire
// sharper than the angle bound (or where the wire touches itself): there
// each point makes a smaller thin triangle at the corner. A point closer
// than this fraction of the target to a vertex of its conflict region ends
// that descent.
constexpr double CROWDED = 0.5;
constexpr double CROWDED_UV = 0.25;
constexpr double WIRE_FLOOR = 0.1;

// x rounded to 24 significant bits, halves away from zero (as
// round(x * 2^(24 - e)) * 2^(e - 24) with e from frexp): on the bits of a
// positive normal double, adding half the last kept unit and clearing the 29
// dropped bits does the same, a carry into the exponent included.
double round_to_24_bits(double x) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t biased = (bits >> 52) & 0x7FF;
    if (biased == 0 || biased == 0x7FF) {
        // Zero, subnormals, infinities and NaN (never a candidate's key).
        int exponent = 0;
        const double mantissa = std::frexp(x, &exponent);
        return std::ldexp(std::round(std::ldexp(mantissa, 24)), exponent - 24);
    }
    constexpr std::uint64_t DROPPED = (std::uint64_t{1} << 29) - 1;
    return std::bit_cast<double>((bits + (std::uint64_t{1} << 28)) & ~DROPPED);
}

// The least double at which `test`, monotone (false below some point, true
// from it on), turns true, searched unit by unit from a guess a few units in
// the last place off it; NaN (no double compares above it) when it is true
// nowhere, nothing when the search does not settle within a few steps.
template <class Test>
std::optional<double> least_passing(double guess, Test test) {
    constexpr int STEPS = 64;
    constexpr double INF = std::numeric_limits<double>::infinity();
    if (std::isnan(guess)) return std::nullopt;
    double x = guess;
    if (test(x)) {
        for (int k = 0; k < STEPS; ++k) {
            const double below = std::nextafter(x, -INF);
            if (below == x || !test(below)) return x;
            x = below;
        }
        return std::nullopt;
    }
    for (int k = 0; k < STEPS; ++k) {
        if (x == INF) return std::numeric_limits<double>::quiet_NaN();
        x = std::nextafter(x, INF);
        if (test(x)) return x;
    }
    return std::nullopt;
}

struct Box {
    double u_lo, u_hi, v_lo, v_hi;
    bool contains(Uv p) const { return p.u >= u_lo && p.u <= u_hi && p.v >= v_lo && p.v <= v_hi; }
};

namespace {

// Convex hull of a point set (monotone chain, exact orientation), with a
// logarithmic containment test that counts the hull's border as inside.
class ConvexHull {
public:
    explicit ConvexHull(std::vector<Uv> pts) {
        std::sort(pts.begin(), pts.end(), [](Uv a, Uv b) { return a.u < b.u || (a.u == b.u && a.v < b.v); });
        pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
        if (pts.size() < 3) {
            hull_ = pts;
            return;
        }
        std::vector<Uv> h(2 * pts.size());
        std::size_t k = 0;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            while (k >= 2 && orient_sign(h[k - 2], h[k - 1], pts[i]) <= 0) --k;
            h[k++] = pts[i];
        }
        for (std::size_t i = pts.size() - 1, t = k + 1; i-- > 0;) {
            while (k >= t && orient_sign(h[k - 2], h[k - 1], pts[i]) <= 0) --k;
            h[k++] = pts[i];
        }
        h.resize(k - 1);
        hull_ = std::move(h);
    }

    // The same hull from its border, counter-clockwise with the points
    // inside its edges (as a triangulation of the points has it): those are
    // dropped and the rest starts at the lowest point, as the chain leaves
    // it, without the sort. Nothing when the border turns the wrong way.
    static std::optional<ConvexHull> from_border(const std::vector<Uv>& ring) {
        const std::size_t n = ring.size();
        ConvexHull out;
        if (n < 3) return std::nullopt;
        std::size_t first = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double turn = orient_sign(ring[i == 0 ? n - 1 : i - 1], ring[i], ring[i + 1 == n ? 0 : i + 1]);
            if (turn < 0 || std::isnan(turn)) return std::nullopt;
            if (turn == 0) continue;
            const Uv p = ring[i];
            if (out.hull_.empty() || p.u < out.hull_[first].u || (p.u == out.hull_[first].u && p.v < out.hull_[first].v)) {
                first = out.hull_.size();
            }
            out.hull_.push_back(p);
        }
        if (out.hull_.size() < 3) return std::nullopt;
        std::rotate(out.hull_.begin(), out.hull_.begin() + static_cast<std::ptrdiff_t>(first), out.hull_.end());
        return out;
    }

    bool contains(Uv p) const {
        const std::size_t n = hull_.size();
        if (n < 3) return false;  // no area: nothing inside to refine
        const Uv o = hull_[0];
        // Wedge search around hull_[0]: hull_ is counter-clockwise.
        if (orient_sign(o, hull_[1], p) < 0 || orient_sign(o, hull_[n - 1], p) > 0) return false;
        std::size_t lo = 1, hi = n - 1;
        while (hi - lo > 1) {
            const std::size_t mid = (lo + hi) / 2;
            if (orient_sign(o, hull_[mid], p) >= 0) lo = mid; else hi = mid;
        }
        return orient_sign(hull_[lo], hull_[lo + 1], p) >= 0;
    }

private:
    ConvexHull() = default;
    std::vector<Uv> hull_;
};

}  // namespace

// Refinement candidates, worst ratio first and among equal ratios the lower
// slot (the engine's face order), each as one integer key: a positive double
// orders as its bits do, and a ratio rounded to 24 significant bits has its
// low 29 bits clear, room for the slot's complement. A slot beyond those bits
// (or a subnormal ratio, rounded otherwise) moves the queue to wide keys
// (the ratio's bits above the complement of the whole slot), in the same
// order. A max-heap whose pop sinks the hole to a
// leaf along the largest children, picked without a branch, and lifts the
// last key from there: no unpredictable jump on the way down.
class CandidateQueue {
public:
    void push(double ratio, FaceHandle slot) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(ratio);
        if (wide_mode_ || slot > NARROW_SLOT || (bits & NARROW_SLOT) != 0) {
            if (!wide_mode_) widen();
            push_key(wide_, (static_cast<Wide>(bits) << 32) | (~slot & 0xFFFFFFFFu));
        } else {
            push_key(narrow_, bits | (NARROW_SLOT - slot));
        }
    }
    bool empty() const { return wide_mode_ ? wide_.empty() : narrow_.empty(); }
    // The top's ratio bits and slot.
    std::pair<std::uint64_t, FaceHandle> top() const {
        if (wide_mode_) {
            const Wide k = wide_.front();
            return {static_cast<std::uint64_t>(k >> 32), ~static_cast<FaceHandle>(k)};
        }
        const std::uint64_t k = narrow_.front();
        return {k & ~NARROW_SLOT, static_cast<FaceHandle>(NARROW_SLOT - (k & NARROW_SLOT))};
    }
    void pop() {
        if (wide_mode_) pop_key(wide_); else pop_key(narrow_);
    }

private:
    using Wide = unsigned __int128;
    static constexpr std::uint64_t NARROW_SLOT = (std::uint64_t{1} << 29) - 1;

    void widen() {
        wide_mode_ = true;
        wide_.reserve(narrow_.size() + 1);
        // The same order maps to the same heap shape.
        for (const std::uint64_t k : narrow_) {
            const auto slot = static_cast<FaceHandle>(NARROW_SLOT - (k & NARROW_SLOT));
            wide_.push_back((static_cast<Wide>(k & ~NARROW_SLOT) << 32) | (~slot & 0xFFFFFFFFu));
        }
        narrow_ = {};
    }

    // Four children per node: half the levels of a binary heap, and the
    // four keys of one node share a cache line or two. sift_up moves key up
    // from the hole at i to its place.
    template <class K>
    static void sift_up(K* a, std::size_t i, K key) {
        while (i > 0) {
            const std::size_t parent = (i - 1) / 4;
            if (!(a[parent] < key)) break;
            a[i] = a[parent];
            i = parent;
        }
        a[i] = key;
    }

    template <class K>
    static void push_key(std::vector<K>& h, K key) {
        const std::size_t i = h.size();
        h.push_back(key);
        sift_up(h.data(), i, key);
    }

    template <class K>
    static void pop_key(std::vector<K>& h) {
        const K last = h.back();
        h.pop_back();
        const std::size_t n = h.size();
        if (n == 0) return;
        K* const a = h.data();
        std::size_t i = 0;
        std::size_t child = 1;
        while (child + 3 < n) {
            const std::size_t c01 = child + static_cast<std::size_t>(a[child] < a[child + 1]);
            const std::size_t c23 = child + 2 + static_cast<std::size_t>(a[child + 2] < a[child + 3]);
            const std::size_t c = c01 + (c23 - c01) * static_cast<std::size_t>(a[c01] < a[c23]);
            a[i] = a[c];
            i = c;
            child = 4 * i + 1;
        }
        if (child < n) {
            std::size_t c = child;
            for (std::size_t j = child + 1; j < n; ++j) {
                if (a[c] < a[j]) c = j;
            }
            a[i] = a[c];
            i = c;
        }
        sift_up(a, i, last);
    }

    std::vector<std::uint64_t> narrow_;
    std::vector<Wide> wide_;
    bool wide_mode_ = false;
};

}  // namespace

RefineStats refine(CDT& cdt, const CDTInput& input, std::size_t max_insertions) {
    RefineStats stats;
    if (input.vertices.empty()) return stats;
    Box box{input.vertices[0].u, input.vertices[0].u, input.vertices[0].v, input.vertices[0].v};
    for (const Uv& p : input.vertices) {
        box.u_lo = std::min(box.u_lo, p.u);
        box.u_hi = std::max(box.u_hi, p.u);
        box.v_lo = std::min(box.v_lo, p.v);
        box.v_hi = std::max(box.v_hi, p.v);
    }
    const double max_len = input.target_edge_length.value_or(MAX_FINITE);
    const double angle = input.min_angle ? *input.min_angle * DEG_TO_RAD : DEFAULT_ANGLE;
    // The smallest angle of a triangle is at most 60 degrees; a threshold at
    // or above that makes every triangle a candidate.
    const double sin2_limit =
        angle >= 1.0471975511965976 ? 2.0 : (angle > 0 ? std::sin(angle) * std::sin(angle) : 0.0);
    const SizeField* field = input.size_field ? &*input.size_field : nullptr;
    const double band = field ? BAND : BAND_UV;
    auto& tri = cdt.triangulation;
    // Points are kept inside the convex hull of the wire points as well as
    // inside their box: outside it the triangulation would grow sliver by
    // sliver along the hull, each with a circumcentre further out.
    // The triangulation has the hull of the wire points already when its
    // vertices are those points (as the build leaves them).
    const ConvexHull hull = [&] {
        if (tri.num_vertices() == input.vertices.size()) {
            bool same = true;
            for (std::size_t i = 0; i < input.vertices.size() && same; ++i) {
                same = tri.vertex(static_cast<VertexHandle>(i)) == input.vertices[i];
            }
            if (same) {
                std::vector<Uv> ring;
                for (VertexHandle v : tri.hull_vertices()) ring.push_back(tri.vertex(v));
                if (auto built = ConvexHull::from_border(ring)) return std::move(*built);
            }
        }
        return ConvexHull(input.vertices);
    }();
    // Triangles outside the face (in holes and notches) are dropped by the
    // export; refining them only spends the insertion budget.
    const FaceRegion& region = cdt.face_region(input);

    // Wire points on the border of the size field's box are seams: the split
    // pass never splits an edge touching one, and neither does refinement.
    const std::size_t nb = input.vertices.size();
    std::vector<char> seam;
    if (field) {
        const SeamSet seams = CDTOutput{input.vertices, {}, nb}.seam_vertices(*field);
        seam = seam_flags(&seams, nb);
    }

    CandidateQueue queue;
    // Per slot, the ratio bits of its face's entry in the queue, 0 for none:
    // entries of faces since destroyed (or popped already) are skipped.
    std::vector<std::uint64_t> live(tri.face_slots(), 0);

    // A face that needs more points than the insertion cap allows is refined
    // at a proportionally larger size: stopped by the cap half-way, worst
    // ratio first, refinement would leave its badly shaped triangles in
    // place, whereas a finished coarser refinement keeps its angles and the
    // split pass halves its edges down to the wanted size afterwards. The
    // need is the face's metric area over that of the triangles refinement
    // ends with (measured: about 0.7 h^2 per inserted point).
    double coarsen = 1.0;
    if (field != nullptr || max_len < MAX_FINITE) {
        double need = 0.0;
        for (std::size_t f = 0; f < tri.face_slots(); ++f) {
            if (!tri.is_inner_face(static_cast<FaceHandle>(f))) continue;
            const auto vs = tri.face_vertices(static_cast<FaceHandle>(f));
            const Uv a = tri.vertex(vs[0]), b = tri.vertex(vs[1]), c = tri.vertex(vs[2]);
            const Uv m = centroid(a, b, c);
            if (!region.contains(m)) continue;
            const Frame fr = frame_at(field, m);
            const double h = field ? local_h(*field, m) : max_len;
            if (!(h > 0) || !std::isfinite(h)) continue;
            const double area = 0.5 * std::fabs((b.u - a.u) * (c.v - a.v) - (b.v - a.v) * (c.u - a.u));
            need += area * fr.s * fr.w / (h * h);
        }
        need /= POINT_AREA;
        if (std::isfinite(need) && need > 0.9 * static_cast<double>(max_insertions)) {
            coarsen = std::sqrt(need / (0.7 * static_cast<double>(max_insertions)));
        }
        // The engine's arrays sized once for the points to come (a quarter
        // above the estimate) rather than regrown several times on the way.
        if (std::isfinite(need) && need > 0) {
            // A hint only: capped at the default insertion cap, whatever the caller allows.
            const double cap = static_cast<double>(std::min(max_insertions, MAX_INSERTIONS));
            const double expected = std::min(1.25 * need / (coarsen * coarsen), cap);
            tri.reserve(tri.num_vertices() + static_cast<std::size_t>(expected) + 16);
        }
    }
    stats.size_factor = coarsen;

    struct Corners {
        Uv p[3];
        Uv c;
        Frame fr;
        double h;
    };
    const auto corners = [&](FaceHandle f, Corners& k) {
        const auto vs = tri.face_vertices(f);
        for (int i = 0; i < 3; ++i) k.p[i] = tri.vertex(vs[i]);
        k.c = centroid(k.p[0], k.p[1], k.p[2]);
        k.fr = frame_at(field, k.c);
        k.h = (field ? local_h(*field, k.c) : max_len) * coarsen;
    };

    // In the plane the box and length tests of a candidate are made without
    // its divisions and square root: the centroid's coordinate sum is
    // compared with the least sums whose thirds reach the box's bounds, and
    // the squared longest edge with the least square whose root exceeds the
    // length limit. Division and root round monotonically, so the outcomes
    // are those of the plain tests.
    struct PlaneTests {
        double h = 0.0;
        bool exact = false;
        double u_from = 0.0, u_below = 0.0, v_from = 0.0, v_below = 0.0, long2 = 0.0;
        // Comparisons with NaN fail, as the plain ones do.
        bool holds(double su, double sv) const {
            return su >= u_from && su < u_below && sv >= v_from && sv < v_below;
        }
    } plane;
    if (field == nullptr) {
        plane.h = max_len * coarsen;
        const double limit = band * plane.h;
        const auto third_from = [](double lo) {
            return least_passing(3.0 * lo, [lo](double s) { return s / 3.0 >= lo; });
        };
        const auto third_above = [](double hi) {
            return least_passing(3.0 * hi, [hi](double s) { return s / 3.0 > hi; });
        };
        const auto u_from = third_from(box.u_lo), u_below = third_above(box.u_hi);
        const auto v_from = third_from(box.v_lo), v_below = third_above(box.v_hi);
        const auto long2 = least_passing(limit * limit, [limit](double x) { return std::sqrt(x) > limit; });
        // A bound no sum's third exceeds (an infinite one) is left to the plain test.
        if (u_from && u_below && v_from && v_below && long2 && !std::isnan(*u_below) && !std::isnan(*v_below)) {
            plane = {plane.h, true, *u_from, *u_below, *v_from, *v_below, *long2};
        }
    }

    // The size test and the angle test both in the metric at the centroid
    // (plain UV without a field): a triangle well shaped on the surface is
    // no candidate, however it looks in UV. Only the cheap measures are taken
    // here; the point is worked out when the face is popped.
    const auto consider = [&](FaceHandle f) __attribute__((always_inline)) {
        if (f >= live.size()) live.resize(std::max<std::size_t>(f + 1, 2 * tri.face_slots()), 0);
        if (!tri.is_inner_face(f)) return;
        if (field == nullptr) {
            // The plane: no frame to map through, one size everywhere.
            const auto vs = tri.face_vertices(f);
            const Uv q0 = tri.vertex(vs[0]), q1 = tri.vertex(vs[1]), q2 = tri.vertex(vs[2]);
            if (plane.exact) {
                if (!plane.holds(q0.u + q1.u + q2.u, q0.v + q1.v + q2.v)) return;
            } else if (!box.contains(centroid(q0, q1, q2))) {
                return;
            }
            const auto len2 = [](Uv a, Uv b) { return (a.u - b.u) * (a.u - b.u) + (a.v - b.v) * (a.v - b.v); };
            const double m2 = std::max({len2(q0, q1), len2(q1, q2), len2(q2, q0)});
            const bool long_edge = plane.exact ? m2 >= plane.long2 : std::sqrt(m2) > band * plane.h;
            if (!long_edge && !(sin2_smallest(q0, q1, q2) < sin2_limit)) return;
            const double ratio = round_to_24_bits(std::sqrt(m2) / plane.h);
            if (!(ratio > 0)) return;
            queue.push(ratio, f);
            live[f] = std::bit_cast<std::uint64_t>(ratio);
            return;
        }
        Corners k;
        corners(f, k);
        if (!box.contains(k.c)) return;
        // Without a field the frame is the identity: the corners as they are.
        const Uv q0 = field ? k.fr.map(k.p[0]) : k.p[0];
        const Uv q1 = field ? k.fr.map(k.p[1]) : k.p[1];
        const Uv q2 = field ? k.fr.map(k.p[2]) : k.p[2];
        const auto len2 = [](Uv a, Uv b) { return (a.u - b.u) * (a.u - b.u) + (a.v - b.v) * (a.v - b.v); };
        const double l = std::sqrt(std::max({len2(q0, q1), len2(q1, q2), len2(q2, q0)}));
        if (!(l > band * k.h) && !(sin2_smallest(q0, q1, q2) < sin2_limit)) return;
        // The key is rounded to 24 significant bits: symmetric faces hold many
        // triangles of exactly equal ratio, and the same face moved or scaled
        // by a decimal factor must pop them in the same (slot) order rather
        // than in the order its last-bit rounding happens to give.
        const double ratio = round_to_24_bits(l / k.h);
        if (!(ratio > 0)) return;
        queue.push(ratio, f);
        live[f] = std::bit_cast<std::uint64_t>(ratio);
    };

    delaunay2d::Triangulation::Preview pv;
    // A segment is split only where the split pass would split it (longer
    // than 1.4 times the wanted size, no seam end), at its rounded midpoint.
    // On a slanted segment that point is a hair off the line; the engine
    // then replaces the constraint by the two halves through it, so the wire
    // stays the boundary, bent by a rounding error that changes the face's
    // area by a relative 1e-16. Left to the split pass instead, such a
    // segment would be bisected under triangles shaped around it, thin ones.
    const auto splittable = [&](VertexHandle a, VertexHandle b, Uv pa, Uv pb, Uv mid) {
        if (mid == pa || mid == pb) return false;
        if ((a < nb && is_seam(seam, a)) || (b < nb && is_seam(seam, b))) return false;
        const double h = (field ? local_h(*field, mid) : max_len) * coarsen;
        return edge_length(field, pa, pb) > 1.4 * h;
    };
    // Whether p may be inserted: inside the face, not on a vertex or the
    // wire, and encroaching no wire segment of its conflict region. p
    // encroaches a segment when it sees it at a right angle or more (inside
    // its diametral circle, in the metric) and would make a triangle under
    // 20 degrees with it: a sliver against the wire. A segment longer than
    // 1.4 times the wanted size cannot be kept free of such points; for it
    // only points closer than the apex height of a triangle of the wanted
    // size count. `enc` receives the encroached segment.
    const auto encroaches = [&](Uv m, const Frame& fr, VertexHandle a, VertexHandle b) {
        const Uv pa = tri.vertex(a), pb = tri.vertex(b);
        const Uv qa = fr.map(pa), qb = fr.map(pb);
        if (!((qa.u - m.u) * (qb.u - m.u) + (qa.v - m.v) * (qb.v - m.v) < 0)) return false;
        if (!(sin2_smallest(qa, qb, m) < SIN2_20)) return false;
        const double du = qb.u - qa.u, dv = qb.v - qa.v;
        const double len = std::sqrt(du * du + dv * dv);
        const double h = (field ? local_h(*field, midpoint(pa, pb)) : max_len) * coarsen;
        if (!(len > 1.4 * h)) return true;
        const double dist = std::fabs(du * (m.v - qa.v) - dv * (m.u - qa.u)) / len;
        return dist < 0.5 * SQRT3_2 * h;
    };
    const auto admissible = [&](Uv p, Uv from, FaceHandle hint, const Frame& fr,
                                std::pair<VertexHandle, VertexHandle>& enc) {
        enc = {0, 0};
        if (!box.contains(p) || !hull.contains(p)) return false;
        if (!tri.preview(p, hint, pv) || pv.on_vertex || pv.on_constraint) return false;
        const Uv m = fr.map(p);
        for (const auto& [a, b] : pv.constraints) {
            if (encroaches(m, fr, a, b)) {
                enc = {a, b};
                return false;
            }
        }
        if (region.contains(p)) return true;
        // Beyond the wire: the segment that the way from the triangle to p
        // crosses first stands in for an encroached one.
        double first = 2.0;
        for (const auto& [a, b] : pv.constraints) {
            const Uv pa = tri.vertex(a), pb = tri.vertex(b);
            const double d1 = cross(from, p, pa), d2 = cross(from, p, pb);
            const double e1 = cross(pa, pb, from), e2 = cross(pa, pb, p);
            if (!((d1 > 0) != (d2 > 0)) || !((e1 > 0) != (e2 > 0)) || e1 == e2) continue;
            const double s = e1 / (e1 - e2);
            if (s < first) {
                first = s;
                enc = {a, b};
            }
        }
        return false;
    };

    for (std::size_t f = 0; f < tri.face_slots(); ++f) consider(static_cast<FaceHandle>(f));

    Corners k;
    std::pair<VertexHandle, VertexHandle> enc;
    while (!queue.empty() && stats.insertions < max_insertions) {
        const auto [top_ratio, top_slot] = queue.top();
        queue.pop();
        if (live[top_slot] != top_ratio || !tri.is_inner_face(top_slot)) continue;
        live[top_slot] = 0;
        corners(top_slot, k);
        if (!region.contains(k.c)) continue;
        Uv point = k.fr.unmap(circumcentre(k.fr.map(k.p[0]), k.fr.map(k.p[1]), k.fr.map(k.p[2])));
        bool split = false;
        if (!admissible(point, k.c, top_slot, k.fr, enc)) {
            // A point beyond the wire, or one that encroaches a wire
            // segment, is replaced: the triangle's own longest wire segment,
            // or else the segment the point encroaches, is split where the
            // split rule allows it, or gets the apex of the equilateral
            // triangle on it, on the triangle's side. The triangle's own
            // segment comes first: its apex mends the triangle itself.
            {
                double best = 0.0;
                const auto vs = tri.face_vertices(top_slot);
                for (int i = 0; i < 3; ++i) {
                    const VertexHandle a = vs[i], b = vs[(i + 1) % 3];
                    if (!tri.is_constraint(a, b)) continue;
                    const double l = k.fr.length({k.p[(i + 1) % 3].u - k.p[i].u, k.p[(i + 1) % 3].v - k.p[i].v});
                    if (l > best) {
                        best = l;
                        enc = {a, b};
                    }
                }
                if (enc.first == enc.second) continue;
            }
            const VertexHandle a = enc.first, b = enc.second;
            const Uv pa = tri.vertex(a), pb = tri.vertex(b);
            const Uv mid = midpoint(pa, pb);
            if (splittable(a, b, pa, pb, mid) && tri.split_constraint(a, b, mid)) {
                split = true;
            } else {
                const Frame fs = frame_at(field, mid);
                const Uv qa = fs.map(pa), qb = fs.map(pb), qp = fs.map(k.c);
                const double du = qb.u - qa.u, dv = qb.v - qa.v;
                const double side = (du * (qp.v - qa.v) - dv * (qp.u - qa.u)) > 0 ? 1.0 : -1.0;
                const Uv qm = midpoint(qa, qb);
                // A segment too long for the wanted size (and not to be
                // split) gets a point at that size from it, not at the apex.
                const double len = std::sqrt(du * du + dv * dv);
                const double seg_h = (field ? local_h(*field, mid) : max_len) * coarsen;
                const double reach = len > 0 ? SQRT3_2 * std::min(len, seg_h) / len : 0.0;
                const Uv apex = fs.unmap({qm.u - side * reach * dv, qm.v + side * reach * du});
                std::pair<VertexHandle, VertexHandle> enc2;
                if (!admissible(apex, k.c, pv.face, fs, enc2)) continue;
                // Nor so close to another vertex that it makes a short edge.
                const double near = 0.5 * std::min(len, seg_h);
                const Uv qx = fs.map(apex);
                bool crowded = false;
                for (VertexHandle v : pv.vertices) {
                    if (v == a || v == b) continue;
                    const Uv qv = fs.map(tri.vertex(v));
                    const double d2 = (qv.u - qx.u) * (qv.u - qx.u) + (qv.v - qx.v) * (qv.v - qx.v);
                    if (d2 < near * near) {
                        crowded = true;
                        break;
                    }
                }
                if (crowded) continue;
                point = apex;
            }
        }
        if (!split && k.h < MAX_FINITE) {
            const Uv qx = k.fr.map(point);
            const double c = field ? CROWDED : CROWDED_UV;
            double scale = k.h;
            if (!field) {
                // A wire sampled finer than the target needs points closer
                // to it than a quarter of the target for its triangles to
                // reach the angle bound: the limit follows the shortest wire
                // segment around, down to a tenth of the target.
                for (const auto& [a, b] : pv.constraints) {
                    const Uv pa = tri.vertex(a), pb = tri.vertex(b);
                    scale = std::min(scale, std::hypot(pb.u - pa.u, pb.v - pa.v));
                }
                scale = std::max(scale, WIRE_FLOOR * k.h);
            }
            const double lim2 = c * c * scale * scale;
            bool crowded = false;
            for (VertexHandle v : pv.vertices) {
                const Uv qv = k.fr.map(tri.vertex(v));
                if ((qv.u - qx.u) * (qv.u - qx.u) + (qv.v - qx.v) * (qv.v - qx.v) < lim2) {
                    crowded = true;
                    break;
                }
            }
            if (crowded) continue;
        }
        // The last preview was for this point: its conflict region is the
        // insertion's.
        if (!split) tri.insert_previewed(point);
        ++stats.insertions;
        for (FaceHandle d : tri.last_destroyed()) {
            if (d < live.size()) live[d] = 0;
        }
        for (FaceHandle c : tri.last_created()) {
            if (c < live.size()) live[c] = 0;
            consider(c);
        }
    }
    if (stats.insertions >= max_insertions) {
        while (!queue.empty() && live[queue.top().second] != queue.top().first) queue.pop();
        stats.hit_limit = !queue.empty();
    }
    return stats;
}

}  // namespace tessara::cdt::refine
