// Incremental constrained Delaunay triangulation: Lawson insertion with ghost
// faces, stochastic walk location, Sloan's flip-based constraint recovery.
// See triangulation.hpp for the algorithms, references and limits.
#include "core/delaunay2d/triangulation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <iterator>
#include <stdexcept>
#include <unordered_map>

#include "core/predicates/predicates.hpp"

namespace tessara::delaunay2d {

static_assert(Triangulation::MAX_COORDINATE == predicates::MAX_COORDINATE);

namespace {

inline int nx(int i) { return i == 2 ? 0 : i + 1; }
inline int pv(int i) { return i == 0 ? 2 : i - 1; }

// Outward steps a hull split point may take (see split_constraint).
constexpr int HULL_STEPS = 1 << 12;

bool accepted(double x) { return std::isfinite(x) && predicates::in_supported_range(x); }

// Lexicographic order; for points on one line it is their order along it.
bool lex_less(const double* a, const double* b) {
    return a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]);
}

// Map key of a position; adding +0 turns -0 into +0, the same point.
std::pair<double, double> line_key(const std::array<double, 2>& p) { return {p[0] + 0.0, p[1] + 0.0}; }

std::uint64_t edge_key(VertexHandle a, VertexHandle b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
}

std::string edge_text(VertexHandle a, VertexHandle b) {
    return std::to_string(a) + "-" + std::to_string(b);
}

// Fractional binary digits of x: the least k >= 0 with x an integer multiple
// of 2^-k (0 for zero); a large value for subnormals.
int fraction_bits(double x) {
    if (x == 0.0) return 0;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0) return 4096;
    const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    return std::max(0, 1075 - biased - std::countr_zero(mantissa));
}

// incircle with a shortcut for ties on lattice input. Refinement of a face
// with dyadic corners inserts dyadic points, and its regular patches are
// full of exactly cocircular quadruples, where the adaptive stages have to
// run to the end to return 0. When every coordinate is an integer multiple
// of 2^-k of at most 2^26 units, differences are exact, and a first stage
// whose permanent stays below 2^53 units^4 computes on integers below 2^53
// throughout (every product that reaches the sum is bounded by its share of
// the permanent, or multiplied by an exact zero): its value is then exact.
// The cases the first stage leaves open, kept out of line: the filter
// settles nearly every call.
[[gnu::noinline]] double in_circle_close(const double* a, const double* b, const double* c, const double* d,
                                         double det, double permanent) {
    int k = 0;
    double largest = 0.0;
    for (const double* p : {a, b, c, d}) {
        k = std::max({k, fraction_bits(p[0]), fraction_bits(p[1])});
        largest = std::max({largest, std::fabs(p[0]), std::fabs(p[1])});
    }
    // 2^k and 2^(53 - 4k) built from their exponent bits (k <= 26 keeps both
    // normal).
    const auto power = [](int e) { return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52); };
    if (k <= 26 && largest * power(k) <= 67108864.0 && permanent < power(53 - 4 * k)) {
        return det;
    }
    return predicates::incircle(a, b, c, d);
}

[[gnu::always_inline]] inline double in_circle(const double* a, const double* b, const double* c, const double* d) {
    double permanent;
    const double det = predicates::detail::incircle_first_stage(a, b, c, d, &permanent);
    // Stricter than the predicate's own first-stage bound; the rest goes to
    // the predicate, which decides from scratch.
    if (std::fabs(det) > 1.2e-15 * permanent) [[likely]] return det;
    return in_circle_close(a, b, c, d, det, permanent);
}

}  // namespace

Triangulation::Triangulation() = default;

void Triangulation::reserve(std::size_t n) {
    pts_.reserve(n);
    vface_.reserve(n);
    faces_.reserve(2 * n + 8);
    stamp_.reserve(2 * n + 8);
}

[[gnu::always_inline]] inline double Triangulation::orient(VertexHandle a, VertexHandle b, VertexHandle c) const {
    return predicates::orient2d_inline(pt(a), pt(b), pt(c));
}

[[gnu::always_inline]] inline double Triangulation::orient(VertexHandle a, VertexHandle b, const double* p) const {
    return predicates::orient2d_inline(pt(a), pt(b), p);
}

bool Triangulation::strictly_between(VertexHandle a, VertexHandle b, const double* p) const {
    const double* pa = pt(a);
    const double* pb = pt(b);
    return (lex_less(pa, p) && lex_less(p, pb)) || (lex_less(pb, p) && lex_less(p, pa));
}

// ---------------------------------------------------------------------------
// Edit bookkeeping: which inner faces an edit destroyed and created.

void Triangulation::begin_op() {
    preview_usable_ = false;
    if (++op_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0u);
        op_ = 1;
    }
    op_base_ = faces_.size();
    lists_pending_ = false;
    ntouched_ = 0;
    created_.clear();
    destroyed_.clear();
}

[[gnu::always_inline]] inline void Triangulation::touch(FaceHandle f) {
    if (stamp_[f] == op_) return;
    stamp_[f] = op_;
    if (ntouched_ == touched_.size()) touched_.resize(2 * touched_.size() + 16);
    touched_[ntouched_++] = f;
    if (f < op_base_ && is_inner_face(f)) destroyed_.push_back(f);
}

namespace {

// The lists of one edit are short (a handful of faces for an insertion): an
// insertion sort beats the general one there.
void sort_short(std::vector<FaceHandle>& xs) {
    if (xs.size() > 32) {
        std::sort(xs.begin(), xs.end());
        return;
    }
    FaceHandle* const b = xs.data();
    FaceHandle* const e = b + xs.size();
    for (FaceHandle* i = b + (b != e ? 1 : 0); i < e; ++i) {
        const FaceHandle x = *i;
        FaceHandle* j = i;
        while (j > b && *(j - 1) > x) {
            *j = *(j - 1);
            --j;
        }
        *j = x;
    }
}

}  // namespace

// The lists are finished when asked for: the wire's insertions and
// constraints never ask. Faces only change inside an edit, which starts by
// dropping the pending lists, so the touched faces still are as the edit
// left them.
void Triangulation::end_op() { lists_pending_ = true; }

void Triangulation::finish_lists() const {
    lists_pending_ = false;
    for (std::size_t k = 0; k < ntouched_; ++k) {
        const FaceHandle f = touched_[k];
        if (is_inner_face(f)) created_.push_back(f);
    }
    sort_short(created_);
    sort_short(destroyed_);
}

const std::vector<FaceHandle>& Triangulation::last_created() const {
    if (lists_pending_) finish_lists();
    return created_;
}
const std::vector<FaceHandle>& Triangulation::last_destroyed() const {
    if (lists_pending_) finish_lists();
    return destroyed_;
}

// ---------------------------------------------------------------------------
// Local topology edits.

[[gnu::always_inline]] inline FaceHandle Triangulation::new_face() {
    const auto f = static_cast<FaceHandle>(faces_.size());
    faces_.push_back(Face{{GHOST, GHOST, GHOST}, {NO_FACE, NO_FACE, NO_FACE}, 0});
    stamp_.push_back(0);
    touch(f);
    return f;
}

[[gnu::always_inline]] inline void Triangulation::set_vface(const Face& f, FaceHandle h) {
    for (VertexHandle v : f.v) {
        if (v != GHOST) vface_[v] = h;
    }
}

[[gnu::always_inline]] inline int Triangulation::back_index(FaceHandle g, FaceHandle f) const {
    if (g >= faces_.size()) return -1;
    const Face& G = faces_[g];
    for (int k = 0; k < 3; ++k) {
        if (G.n[k] == f) return k;
    }
    return -1;
}

[[gnu::always_inline]] inline void Triangulation::replace_neighbour(FaceHandle g, FaceHandle from, FaceHandle to) {
    const int k = back_index(g, from);
    if (k >= 0) faces_[g].n[k] = to;
}

void Triangulation::set_constraint_bit(FaceHandle f, int i) {
    faces_[f].cons = static_cast<std::uint8_t>(faces_[f].cons | (1u << i));
    const FaceHandle g = faces_[f].n[i];
    const int j = back_index(g, f);
    if (j >= 0) faces_[g].cons = static_cast<std::uint8_t>(faces_[g].cons | (1u << j));
}

// Splits face f = (a, b, c) at p into (p, b, c), (p, c, a), (p, a, b); entry
// k of the result is the face holding the edge opposite the old v[k]. p need
// not be strictly inside: on an edge, the face for that edge comes out flat.
std::array<FaceHandle, 3> Triangulation::split_face(FaceHandle f, VertexHandle p) {
    touch(f);
    const Face old = faces_[f];
    const FaceHandle f1 = new_face();
    const FaceHandle f2 = new_face();
    const VertexHandle a = old.v[0], b = old.v[1], c = old.v[2];
    const auto bit = [&](int i) { return static_cast<std::uint8_t>((old.cons >> i) & 1u); };
    faces_[f] = Face{{p, b, c}, {old.n[0], f1, f2}, bit(0)};
    faces_[f1] = Face{{p, c, a}, {old.n[1], f2, f}, bit(1)};
    faces_[f2] = Face{{p, a, b}, {old.n[2], f, f1}, bit(2)};
    replace_neighbour(old.n[1], f, f1);
    replace_neighbour(old.n[2], f, f2);
    set_vface(faces_[f], f);
    if (a != GHOST) vface_[a] = f1;
    return {f, f1, f2};
}

// Flips the edge opposite v[i] of f: f = (x, u, w) and its neighbour
// g = (y, w, u) become f = (x, u, y) and g = (y, w, x). No geometric check.
void Triangulation::flip(FaceHandle f, int i) {
    const FaceHandle g = faces_[f].n[i];
    const int j = back_index(g, f);
    if (j < 0) return;
    touch(f);
    touch(g);
    const Face A = faces_[f];
    const Face B = faces_[g];
    const VertexHandle x = A.v[i], u = A.v[nx(i)], w = A.v[pv(i)];
    const VertexHandle y = B.v[j];
    const FaceHandle fa = A.n[nx(i)];  // across w-x
    const FaceHandle fb = A.n[pv(i)];  // across x-u
    const FaceHandle ga = B.n[nx(j)];  // across u-y
    const FaceHandle gb = B.n[pv(j)];  // across y-w
    const unsigned cfa = (A.cons >> nx(i)) & 1u, cfb = (A.cons >> pv(i)) & 1u;
    const unsigned cga = (B.cons >> nx(j)) & 1u, cgb = (B.cons >> pv(j)) & 1u;
    faces_[f] = Face{{x, u, y}, {ga, g, fb}, static_cast<std::uint8_t>(cga | (cfb << 2))};
    faces_[g] = Face{{y, w, x}, {fa, f, gb}, static_cast<std::uint8_t>(cfa | (cgb << 2))};
    replace_neighbour(ga, g, f);
    replace_neighbour(fa, f, g);
    set_vface(faces_[f], f);
    if (w != GHOST) vface_[w] = g;
}

bool Triangulation::find_edge(VertexHandle u, VertexHandle w, FaceHandle& f, int& i) const {
    if (u >= pts_.size() || !planar_) return false;
    const FaceHandle f0 = vface_[u];
    FaceHandle h = f0;
    std::size_t guard = faces_.size() + 1;
    do {
        if (h >= faces_.size()) return false;
        const Face& F = faces_[h];
        int k = 0;
        while (k < 3 && F.v[k] != u) ++k;
        if (k == 3) return false;
        if (F.v[nx(k)] == w) {
            f = h;
            i = pv(k);
            return true;
        }
        if (F.v[pv(k)] == w) {
            f = h;
            i = nx(k);
            return true;
        }
        h = F.n[nx(k)];  // next face counter-clockwise around u
    } while (h != f0 && --guard > 0);
    return false;
}

// Lawson flips around the new vertex p: every face on the stack holds p and
// its edge opposite p is flipped when the face across is in conflict. For a
// ghost face the "circle" is the open half-plane outside its hull edge.
// The stack is scratch_, its first `count` entries set by the caller, kept
// through its own top rather than grown and shrunk element by element.
void Triangulation::restore_around(VertexHandle p, std::size_t count) {
    // The final degree of p bounds the number of flips; the budget only
    // guards against meshes folded by set_vertex.
    std::size_t budget = 2 * pts_.size() + 64;
    std::size_t top = count;
    while (top > 0) {
        const FaceHandle f = scratch_[--top];
        const Face& F = faces_[f];
        int k = 0;
        while (k < 3 && F.v[k] != p) ++k;
        if (k == 3 || ((F.cons >> k) & 1u)) continue;
        const FaceHandle g = F.n[k];
        const int j = back_index(g, f);
        if (j < 0) continue;
        const VertexHandle u = F.v[nx(k)], w = F.v[pv(k)], y = faces_[g].v[j];
        bool conflict;
        if (u == GHOST) {
            conflict = orient(y, w, p) > 0;
        } else if (w == GHOST) {
            conflict = orient(p, u, y) > 0;
        } else if (y == GHOST) {
            conflict = false;
        } else {
            conflict = in_circle(pt(p), pt(u), pt(w), pt(y)) > 0;
        }
        if (!conflict) continue;
        if (budget-- == 0) break;
        flip(f, k);
        if (top + 2 > scratch_.size()) scratch_.resize(2 * scratch_.size() + 8);
        scratch_[top++] = f;
        scratch_[top++] = g;
    }
}

// ---------------------------------------------------------------------------
// Point location.

Triangulation::Location Triangulation::classify(FaceHandle f, const double* p) const {
    const Face& F = faces_[f];
    for (int k = 0; k < 3; ++k) {
        if (F.v[k] != GHOST) continue;
        const VertexHandle a = F.v[nx(k)], b = F.v[pv(k)];
        const double o = orient(a, b, p);
        if (o > 0) return {Where::Outside, f, k};
        if (o == 0 && strictly_between(a, b, p)) return {Where::OnEdge, f, k};
        return {};
    }
    int zeros = 0;
    for (int i = 0; i < 3; ++i) {
        const double o = orient(F.v[nx(i)], F.v[pv(i)], p);
        if (!(o >= 0)) return {};
        if (o == 0) zeros |= 1 << i;
    }
    return location_from_zeros(f, zeros);
}

Triangulation::Location Triangulation::locate_by_scan(const double* p) const {
    for (FaceHandle f = 0; f < faces_.size(); ++f) {
        const Location loc = classify(f, p);
        if (loc.where != Where::Failed) return loc;
    }
    return {};
}

// Where p lies in face f, from the mask of its edges whose line holds p
// (bit i: the edge opposite v[i]); a mask naming all three edges is no place.
Triangulation::Location Triangulation::location_from_zeros(FaceHandle f, int zeros) {
    switch (zeros) {
        case 0: return {Where::Inside, f, 0};
        case 1: return {Where::OnEdge, f, 0};
        case 2: return {Where::OnEdge, f, 1};
        case 4: return {Where::OnEdge, f, 2};
        case 6: return {Where::OnVertex, f, 0};
        case 5: return {Where::OnVertex, f, 1};
        case 3: return {Where::OnVertex, f, 2};
        default: return {};
    }
}

FaceHandle Triangulation::locate_face(Uv p, FaceHandle hint) const {
    if (!std::isfinite(p.u) || !std::isfinite(p.v)) return NO_FACE;
    const double q[2] = {p.u, p.v};
    const Location loc = locate(q, hint);
    if (loc.where == Where::Failed || loc.where == Where::Outside) return NO_FACE;
    return is_inner_face(loc.f) ? loc.f : NO_FACE;
}

Triangulation::Location Triangulation::locate(const double* p, FaceHandle start) const {
    if (faces_.empty()) return {};
    FaceHandle f = start < faces_.size() ? start : 0;
    FaceHandle came_from = NO_FACE;  // the finite face we just left, or NO_FACE
    // A stochastic walk ends with probability 1; the step limit only guards
    // against meshes folded by set_vertex, and falls back to a scan.
    const std::size_t limit = 2 * faces_.size() + 64;
    for (std::size_t step = 0; step < limit; ++step) {
        walk_steps_ = step;
        const Face& F = faces_[f];
        if (const int g = ghost_slot(F); g >= 0) [[unlikely]] {
            const VertexHandle a = F.v[nx(g)], b = F.v[pv(g)];
            const double o = orient(a, b, p);
            if (o > 0) return {Where::Outside, f, g};
            if (o == 0 && strictly_between(a, b, p)) return {Where::OnEdge, f, g};
            came_from = NO_FACE;  // p may lie on this edge's line: test it again
            f = F.n[g];
            continue;
        }
        const int r = static_cast<int>(next_random() % 3u);
        int zeros = 0;
        FaceHandle next = NO_FACE;
        for (int e = 0, i = r; e < 3; ++e, i = nx(i)) {
            // p lies strictly inside the edge we crossed to get here.
            if (F.n[i] == came_from) continue;
            const double o = orient(F.v[nx(i)], F.v[pv(i)], p);
            if (o < 0) {
                next = F.n[i];
                break;
            }
            if (o == 0) zeros |= 1 << i;
            if (!(o >= 0)) return locate_by_scan(p);  // NaN: a folded mesh
        }
        if (next != NO_FACE) {
            came_from = f;
            f = next;
            continue;
        }
        const Location loc = location_from_zeros(f, zeros);
        return loc.where == Where::Failed ? locate_by_scan(p) : loc;
    }
    return locate_by_scan(p);
}

FaceHandle Triangulation::walk_start(const double* p) const {
    VertexHandle best = static_cast<VertexHandle>(pts_.size() - 1);
    {
        const auto dist2 = [&](VertexHandle v) {
            const double du = pts_[v][0] - p[0], dv = pts_[v][1] - p[1];
            return du * du + dv * dv;
        };
        double best_d = dist2(best);
        const auto samples = static_cast<std::size_t>(std::cbrt(static_cast<double>(pts_.size())) * 3) + 1;
        // Handles fit 32 bits: a 32-bit remainder, the same value, costs a
        // fraction of a 64-bit division.
        const auto n = static_cast<std::uint32_t>(pts_.size());
        for (std::size_t k = 0; k < samples; ++k) {
            const VertexHandle v = next_random() % n;
            const double d = dist2(v);
            if (d < best_d) {
                best_d = d;
                best = v;
            }
        }
    }
    return vface_[best];
}

// ---------------------------------------------------------------------------
// Insertion.

std::optional<VertexHandle> Triangulation::insert(Uv p, FaceHandle hint) {
    if (!accepted(p.u) || !accepted(p.v)) return std::nullopt;
    if (pts_.size() >= static_cast<std::size_t>(GHOST) - 1) return std::nullopt;
    const std::array<double, 2> q{p.u, p.v};
    begin_op();
    if (!planar_) {
        const VertexHandle h = insert_on_line(q);
        end_op();
        return h;
    }
    // The running mean follows walks from the last vertex only; while it is
    // long, one insertion in 128 still walks from there to keep it current.
    const bool hinted = hint < faces_.size();
    const bool jump = !hinted && walk_average_ > 12.0 && (pts_.size() & 127u) != 0;
    const FaceHandle start = hinted ? hint : jump ? walk_start(q.data()) : vface_[pts_.size() - 1];
    const Location loc = locate(q.data(), start);
    if (!hinted && !jump) walk_average_ = 0.75 * walk_average_ + 0.25 * static_cast<double>(walk_steps_);
    if (loc.where == Where::Failed) {
        end_op();
        return std::nullopt;
    }
    if (loc.where == Where::OnVertex) {
        end_op();
        return faces_[loc.f].v[loc.i];
    }
    const auto h = static_cast<VertexHandle>(pts_.size());
    pts_.push_back(q);
    vface_.push_back(loc.f);
    const auto parts = split_face(loc.f, h);
    if (scratch_.size() < 8) scratch_.resize(8);
    std::copy(parts.begin(), parts.end(), scratch_.begin());
    std::size_t count = 3;
    if (loc.where == Where::OnEdge) {
        // The face for the edge under p is flat (p, a, b); flipping a-b
        // splits the face across as well.
        const FaceHandle d = parts[loc.i];
        const bool constrained = (faces_[d].cons & 1u) != 0;
        const FaceHandle g = faces_[d].n[0];
        flip(d, 0);  // d = (p, a, y), g = (y, b, p)
        scratch_[count++] = g;
        if (constrained) {
            set_constraint_bit(d, 2);
            set_constraint_bit(g, 0);
        }
    }
    restore_around(h, count);
    end_op();
    return h;
}

std::optional<VertexHandle> Triangulation::split_constraint(VertexHandle a, VertexHandle b, Uv p) {
    if (!planar_ || a == b || a >= pts_.size() || b >= pts_.size()) return std::nullopt;
    if (pts_.size() >= static_cast<std::size_t>(GHOST) - 1) return std::nullopt;
    if (!accepted(p.u) || !accepted(p.v)) return std::nullopt;
    FaceHandle f;
    int i;
    if (!find_edge(a, b, f, i) || !((faces_[f].cons >> i) & 1u)) return std::nullopt;
    const FaceHandle g = faces_[f].n[i];
    const int j = back_index(g, f);
    if (j < 0) return std::nullopt;
    std::array<double, 2> q{p.u, p.v};
    // A face holds q strictly: inside a finite face, beyond a ghost face's
    // hull edge.
    const auto holds = [&](FaceHandle h) {
        const Face& F = faces_[h];
        for (int k = 0; k < 3; ++k) {
            if (F.v[k] == GHOST) return orient(F.v[nx(k)], F.v[pv(k)], q.data()) > 0;
        }
        for (int k = 0; k < 3; ++k) {
            if (!(orient(F.v[nx(k)], F.v[pv(k)], q.data()) > 0)) return false;
        }
        return true;
    };
    for (const FaceHandle h : {f, g}) {
        const Face& F = faces_[h];
        int k = 0;
        while (k < 3 && F.v[k] != GHOST) ++k;
        if (k == 3) continue;
        // Hull edge s-t, the outside on its left. Beyond it q must see no
        // other hull edge either: the hull would then drop s or t and leave
        // a face of no width between it and the constraints.
        const VertexHandle s = F.v[nx(k)], t = F.v[pv(k)];
        const auto fits = [&](const std::array<double, 2>& c) {
            const double o = orient(s, t, c.data());
            if (o < 0) return false;
            if (o == 0) return true;
            for (int e = 0; e < 3; ++e) {
                if (e == k) continue;
                const Face& N = faces_[F.n[e]];
                int m = 0;
                while (m < 3 && N.v[m] != GHOST) ++m;
                if (m < 3 && orient(N.v[nx(m)], N.v[pv(m)], c.data()) > 0) return false;
            }
            return true;
        };
        // Along the outward diagonal in steps of one unit in the last place
        // of p, the points beyond s-t that see no other hull edge form a
        // run [lo, hi]; q is its middle. Points split next to q later (on
        // a-q, q-b and their halves) find their own run between the lines
        // through q and its neighbours: the middle leaves each side room.
        const double nu = pts_[s][1] - pts_[t][1], nv = pts_[t][0] - pts_[s][0];
        const double du = nu == 0 ? 0.0 : std::nextafter(p.u, nu > 0 ? HUGE_VAL : -HUGE_VAL) - p.u;
        const double dv = nv == 0 ? 0.0 : std::nextafter(p.v, nv > 0 ? HUGE_VAL : -HUGE_VAL) - p.v;
        const auto at = [&](int step) {
            return std::array<double, 2>{p.u + step * du, p.v + step * dv};
        };
        // A point exactly on the edge whose own halves have their midpoints
        // on it too (an axis-aligned edge, dyadic positions) stays: its
        // later splits are exact as well. One on it by chance is moved like
        // the others, or the points split next to it would find no room.
        if (orient(s, t, q.data()) == 0) {
            const std::array<double, 2> ms{0.5 * (pts_[s][0] + q[0]), 0.5 * (pts_[s][1] + q[1])};
            const std::array<double, 2> mt{0.5 * (q[0] + pts_[t][0]), 0.5 * (q[1] + pts_[t][1])};
            if (orient(s, t, ms.data()) == 0 && orient(s, t, mt.data()) == 0) continue;
        }
        const auto beyond = [&](int step) { return orient(s, t, at(step).data()) >= 0; };
        if (!beyond(HULL_STEPS)) return std::nullopt;
        int lo = 0;
        if (!beyond(0)) {
            int bad = 0, good = HULL_STEPS;
            while (good - bad > 1) {
                const int mid = (bad + good) / 2;
                (beyond(mid) ? good : bad) = mid;
            }
            lo = good;
        }
        if (!fits(at(lo))) return std::nullopt;
        int hi = HULL_STEPS;
        if (!fits(at(hi))) {
            int good = lo, bad = HULL_STEPS;
            while (bad - good > 1) {
                const int mid = (good + bad) / 2;
                (fits(at(mid)) ? good : bad) = mid;
            }
            hi = good;
        }
        q = at(lo + (hi - lo) / 2);
        if (!fits(q)) return std::nullopt;
    }
    if (!accepted(q[0]) || !accepted(q[1])) return std::nullopt;
    if (orient(a, b, q.data()) == 0) {
        // On the segment: `insert` splits the constraint there.
        if (!strictly_between(a, b, q.data())) return std::nullopt;
        const std::size_t before = pts_.size();
        const auto h = insert({q[0], q[1]}, is_inner_face(f) ? f : g);
        if (!h || *h != before) return std::nullopt;
        return h;
    }
    FaceHandle in = NO_FACE;
    if (holds(f)) {
        in = f;
    } else if (holds(g)) {
        in = g;
    } else {
        return std::nullopt;
    }
    begin_op();
    faces_[f].cons = static_cast<std::uint8_t>(faces_[f].cons & ~(1u << i));
    faces_[g].cons = static_cast<std::uint8_t>(faces_[g].cons & ~(1u << j));
    const auto h = static_cast<VertexHandle>(pts_.size());
    pts_.push_back(q);
    vface_.push_back(in);
    const auto parts = split_face(in, h);
    // The split made the edges h-a and h-b; the flips below never touch an
    // edge at h.
    for (const VertexHandle e : {a, b}) {
        FaceHandle fe;
        int ie;
        if (find_edge(h, e, fe, ie)) set_constraint_bit(fe, ie);
    }
    if (scratch_.size() < 8) scratch_.resize(8);
    std::copy(parts.begin(), parts.end(), scratch_.begin());
    restore_around(h, 3);
    end_op();
    return h;
}

bool Triangulation::renumber(const std::vector<VertexHandle>& to) {
    const std::size_t n = pts_.size();
    if (!planar_ || to.size() != n) return false;
    std::vector<char> hit(n, 0);
    for (VertexHandle t : to) {
        if (t >= n || hit[t]) return false;
        hit[t] = 1;
    }
    std::vector<std::array<double, 2>> pts(n);
    std::vector<FaceHandle> vface(n);
    for (std::size_t v = 0; v < n; ++v) {
        pts[to[v]] = pts_[v];
        vface[to[v]] = vface_[v];
    }
    pts_ = std::move(pts);
    vface_ = std::move(vface);
    for (Face& f : faces_) {
        for (VertexHandle& v : f.v) {
            if (v != GHOST) v = to[v];
        }
    }
    return true;
}

VertexHandle Triangulation::insert_on_line(const std::array<double, 2>& p) {
    const auto key = line_key(p);
    if (auto it = line_.find(key); it != line_.end()) return it->second;
    const auto h = static_cast<VertexHandle>(pts_.size());
    const bool off_line = h >= 2 && predicates::orient2d(pt(0), pt(1), p.data()) != 0;
    pts_.push_back(p);
    if (off_line) {
        build_from_line(h);
        planar_ = true;
        line_.clear();
        line_cover_.clear();
        return h;
    }
    line_.emplace(key, h);
    return h;
}

std::vector<VertexHandle> Triangulation::line_order() const {
    std::vector<VertexHandle> order;
    order.reserve(pts_.size());
    for (VertexHandle h = 0; h < pts_.size(); ++h) order.push_back(h);
    std::stable_sort(order.begin(), order.end(),
                     [&](VertexHandle a, VertexHandle b) { return lex_less(pt(a), pt(b)); });
    return order;
}

// The first vertex off the line: a fan of faces from `apex` to every gap
// between consecutive line vertices, closed by ghost faces.
void Triangulation::build_from_line(VertexHandle apex) {
    // Sorted afresh rather than read from line_: set_vertex may have moved
    // a vertex onto another one's key, and every vertex needs its faces.
    std::vector<VertexHandle> line = line_order();
    line.erase(std::remove(line.begin(), line.end(), apex), line.end());
    const std::size_t m = line.size();
    const bool left = orient(line.front(), line.back(), apex) > 0;
    faces_.clear();
    stamp_.clear();
    op_base_ = 0;
    for (std::size_t r = 0; r + 1 < m; ++r) {
        const FaceHandle f = new_face();
        faces_[f].v = left ? std::array<VertexHandle, 3>{line[r], line[r + 1], apex}
                           : std::array<VertexHandle, 3>{line[r + 1], line[r], apex};
        faces_[f].cons = line_covered(line_key(pts_[line[r]]), line_key(pts_[line[r + 1]])) ? 4 : 0;
    }
    std::unordered_map<std::uint64_t, std::pair<FaceHandle, int>> half;
    const auto add_edges = [&](FaceHandle f) {
        const Face& F = faces_[f];
        for (int i = 0; i < 3; ++i) half.emplace(edge_key(F.v[nx(i)], F.v[pv(i)]), std::pair{f, i});
    };
    const std::size_t finite = faces_.size();
    for (FaceHandle f = 0; f < finite; ++f) add_edges(f);
    for (FaceHandle f = 0; f < finite; ++f) {
        for (int i = 0; i < 3; ++i) {
            const VertexHandle u = faces_[f].v[nx(i)], w = faces_[f].v[pv(i)];
            if (half.count(edge_key(w, u))) continue;
            const FaceHandle g = new_face();
            faces_[g].v = {w, u, GHOST};
            add_edges(g);
        }
    }
    for (FaceHandle f = 0; f < faces_.size(); ++f) {
        Face& F = faces_[f];
        for (int i = 0; i < 3; ++i) {
            const auto it = half.find(edge_key(F.v[pv(i)], F.v[nx(i)]));
            F.n[i] = it == half.end() ? NO_FACE : it->second.first;
        }
    }
    for (FaceHandle f = 0; f < finite; ++f) {
        if (faces_[f].cons) set_constraint_bit(f, 2);
    }
    vface_.assign(pts_.size(), NO_FACE);
    for (FaceHandle f = 0; f < faces_.size(); ++f) set_vface(faces_[f], f);
}

// ---------------------------------------------------------------------------
// Constraints.

std::optional<std::string> Triangulation::trace_piece(VertexHandle s, VertexHandle t,
                                                      Piece& piece) const {
    piece.s = s;
    piece.t = t;
    piece.crossed.clear();
    // The messages are built only when needed: tracing runs for every wire
    // segment, and nearly always succeeds.
    const auto broken = [&] { return "constraint " + edge_text(s, t) + " cannot be traced"; };
    const auto crossing = [&](VertexHandle l, VertexHandle r) {
        return "constraint " + edge_text(s, t) + " crosses the constraint edge " +
               edge_text(std::min(l, r), std::max(l, r));
    };
    // Find the face around s that the segment leaves through.
    const FaceHandle f0 = vface_[s];
    FaceHandle f = f0;
    FaceHandle next = NO_FACE;
    VertexHandle l = GHOST, r = GHOST;
    std::size_t guard = faces_.size() + 1;
    do {
        if (f >= faces_.size()) return broken();
        const Face& F = faces_[f];
        int k = 0;
        while (k < 3 && F.v[k] != s) ++k;
        if (k == 3) return broken();
        const VertexHandle x = F.v[nx(k)], y = F.v[pv(k)];
        if (x == t || y == t) return std::nullopt;  // the edge exists
        if (x != GHOST && y != GHOST) {
            const double ox = orient(s, t, x), oy = orient(s, t, y);
            if (ox == 0 && strictly_between(s, t, pt(x))) {
                piece.t = x;
                return std::nullopt;
            }
            if (oy == 0 && strictly_between(s, t, pt(y))) {
                piece.t = y;
                return std::nullopt;
            }
            if (ox < 0 && oy > 0) {
                if ((F.cons >> k) & 1u) return crossing(x, y);
                next = F.n[k];
                l = y;
                r = x;
                break;
            }
        }
        f = F.n[nx(k)];
    } while (f != f0 && --guard > 0);
    if (next == NO_FACE) return broken();
    piece.crossed.emplace_back(l, r);
    // March through the faces the segment crosses: l left of s->t, r right.
    f = next;
    for (guard = faces_.size() + 1; guard > 0; --guard) {
        if (f >= faces_.size()) return broken();
        const Face& F = faces_[f];
        int kl = -1, kr = -1, ke = -1;
        for (int k = 0; k < 3; ++k) {
            if (F.v[k] == l) kl = k;
            else if (F.v[k] == r) kr = k;
            else ke = k;
        }
        if (kl < 0 || kr < 0 || ke < 0) return broken();
        const VertexHandle e = F.v[ke];
        if (e == GHOST) return broken();
        if (e == t) return std::nullopt;
        const double o = orient(s, t, e);
        if (o == 0) {
            if (!strictly_between(s, t, pt(e))) return broken();
            piece.t = e;
            return std::nullopt;
        }
        if (o > 0) {
            if ((F.cons >> kl) & 1u) return crossing(e, r);
            f = F.n[kl];
            l = e;
        } else if (o < 0) {
            if ((F.cons >> kr) & 1u) return crossing(l, e);
            f = F.n[kr];
            r = e;
        } else {
            return broken();
        }
        piece.crossed.emplace_back(l, r);
    }
    return broken();
}

std::optional<std::string> Triangulation::trace(VertexHandle s, VertexHandle t,
                                                std::vector<Piece>& pieces) const {
    pieces.clear();
    VertexHandle cur = s;
    for (std::size_t guard = pts_.size(); cur != t; --guard) {
        if (guard == 0) return "constraint " + edge_text(s, t) + " cannot be traced";
        Piece piece;
        if (auto err = trace_piece(cur, t, piece)) {
            if (cur != s) *err = "constraint " + edge_text(s, t) + ": " + *err;
            return err;
        }
        cur = piece.t;
        pieces.push_back(std::move(piece));
    }
    return std::nullopt;
}

// Sloan's recovery: flip the crossed edges whose quadrilateral is strictly
// convex until none crosses s-t, then restore the Delaunay property among the
// edges the flips made.
void Triangulation::recover(const Piece& piece) {
    const VertexHandle s = piece.s, t = piece.t;
    std::vector<std::pair<VertexHandle, VertexHandle>> fresh;
    if (!piece.crossed.empty()) {
        std::deque<std::pair<VertexHandle, VertexHandle>> queue(piece.crossed.begin(),
                                                                piece.crossed.end());
        // Sloan shows the loop ends after O(k^2) flips for k crossed edges.
        const std::size_t k = queue.size();
        std::size_t budget = 8 * k * k + 1024;
        while (!queue.empty()) {
            if (budget-- == 0) throw std::logic_error("constraint recovery does not converge");
            const auto [u, w] = queue.front();
            queue.pop_front();
            FaceHandle f;
            int i;
            if (!find_edge(u, w, f, i)) continue;
            const Face& F = faces_[f];
            const FaceHandle g = F.n[i];
            const int j = back_index(g, f);
            if (j < 0) continue;
            const VertexHandle x = F.v[i], a = F.v[nx(i)], b = F.v[pv(i)], y = faces_[g].v[j];
            if (x == GHOST || y == GHOST) continue;
            if (orient(x, a, y) > 0 && orient(y, b, x) > 0) {
                flip(f, i);
                const double ox = orient(s, t, x), oy = orient(s, t, y);
                if ((ox > 0 && oy < 0) || (ox < 0 && oy > 0)) {
                    queue.emplace_back(x, y);
                } else {
                    fresh.emplace_back(x, y);
                }
            } else {
                queue.emplace_back(u, w);
            }
        }
    }
    FaceHandle f;
    int i;
    if (!find_edge(s, t, f, i)) throw std::logic_error("constraint recovery lost its edge");
    set_constraint_bit(f, i);
    restore_edges(fresh);
}

void Triangulation::restore_edges(std::vector<std::pair<VertexHandle, VertexHandle>>& edges) {
    std::size_t budget = 64 * (edges.size() + 16) + 4 * faces_.size();
    while (!edges.empty() && budget-- > 0) {
        const auto [u, w] = edges.back();
        edges.pop_back();
        FaceHandle f;
        int i;
        if (!find_edge(u, w, f, i)) continue;
        const Face& F = faces_[f];
        if ((F.cons >> i) & 1u) continue;
        const FaceHandle g = F.n[i];
        const int j = back_index(g, f);
        if (j < 0) continue;
        const VertexHandle x = F.v[i], a = F.v[nx(i)], b = F.v[pv(i)], y = faces_[g].v[j];
        if (x == GHOST || a == GHOST || b == GHOST || y == GHOST) continue;
        if (!(in_circle(pt(x), pt(a), pt(b), pt(y)) > 0)) continue;
        flip(f, i);
        edges.emplace_back(a, y);
        edges.emplace_back(y, b);
        edges.emplace_back(b, x);
        edges.emplace_back(x, a);
    }
}

bool Triangulation::can_add_constraint(VertexHandle a, VertexHandle b) const {
    if (a >= pts_.size() || b >= pts_.size()) return false;
    if (a == b || !planar_) return true;
    std::vector<Piece> pieces;
    return !trace(a, b, pieces).has_value();
}

void Triangulation::add_constraint(VertexHandle a, VertexHandle b) {
    if (a >= pts_.size() || b >= pts_.size()) {
        throw ConstraintError("constraint " + edge_text(a, b) + ": vertex handle out of range (" +
                              std::to_string(pts_.size()) + " vertices)");
    }
    if (a == b || !planar_) {
        begin_op();
        if (a != b) add_line_constraint(a, b);
        end_op();
        return;
    }
    // Wire segments are mostly Delaunay edges already: marking the edge is
    // all the trace and recovery below would do for them.
    FaceHandle f;
    int i;
    if (find_edge(a, b, f, i)) {
        begin_op();
        set_constraint_bit(f, i);
        end_op();
        return;
    }
    std::vector<Piece> pieces;
    if (auto err = trace(a, b, pieces)) throw ConstraintError(*err);
    begin_op();
    // Each piece is traced again just before its recovery, so flips made for
    // the previous piece can never leave a stale edge list behind.
    VertexHandle cur = a;
    for (std::size_t guard = pts_.size(); cur != b && guard > 0; --guard) {
        Piece piece;
        if (trace_piece(cur, b, piece)) throw std::logic_error("constraint trace changed");
        recover(piece);
        cur = piece.t;
    }
    end_op();
}

std::vector<char> Triangulation::constraint_vertices() const {
    std::vector<char> out(pts_.size(), 0);
    if (!planar_) return out;
    for (const Face& F : faces_) {
        if (F.cons == 0 || F.v[0] == GHOST || F.v[1] == GHOST || F.v[2] == GHOST) continue;
        for (int i = 0; i < 3; ++i) {
            if ((F.cons >> i) & 1u) out[F.v[nx(i)]] = out[F.v[pv(i)]] = 1;
        }
    }
    return out;
}

bool Triangulation::is_constraint(VertexHandle a, VertexHandle b) const {
    if (a >= pts_.size() || b >= pts_.size() || a == b) return false;
    if (planar_) {
        FaceHandle f;
        int i;
        return find_edge(a, b, f, i) && ((faces_[f].cons >> i) & 1u);
    }
    const auto ia = line_.find(line_key(pts_[a]));
    const auto ib = line_.find(line_key(pts_[b]));
    if (ia == line_.end() || ib == line_.end() || ia->second != a || ib->second != b) return false;
    const auto [lo, hi] = ia->first < ib->first ? std::pair{ia, ib} : std::pair{ib, ia};
    return std::next(lo) == hi && line_covered(lo->first, hi->first);
}

bool Triangulation::line_covered(LinePos lo, LinePos hi) const {
    auto it = line_cover_.upper_bound(lo);
    if (it == line_cover_.begin()) return false;
    --it;
    return it->first <= lo && hi <= it->second;
}

void Triangulation::add_line_constraint(VertexHandle a, VertexHandle b) {
    LinePos lo = line_key(pts_[a]), hi = line_key(pts_[b]);
    if (hi < lo) std::swap(lo, hi);
    // Merge with every stretch that overlaps or touches [lo, hi].
    auto it = line_cover_.upper_bound(lo);
    if (it != line_cover_.begin() && !(std::prev(it)->second < lo)) --it;
    while (it != line_cover_.end() && !(hi < it->first)) {
        lo = std::min(lo, it->first);
        hi = std::max(hi, it->second);
        it = line_cover_.erase(it);
    }
    line_cover_.emplace(lo, hi);
}

// ---------------------------------------------------------------------------
// Access.

std::size_t Triangulation::num_vertices() const { return pts_.size(); }

void Triangulation::vertex_out_of_range(VertexHandle v) {
    throw std::out_of_range("vertex handle " + std::to_string(v) + " out of range");
}

void Triangulation::set_vertex(VertexHandle v, Uv p) {
    if (v >= pts_.size()) throw std::out_of_range("vertex handle " + std::to_string(v) + " out of range");
    std::array<double, 2> q{p.u, p.v};
    for (double& c : q) {
        if (!std::isfinite(c) || std::abs(c) > MAX_COORDINATE) {
            throw std::invalid_argument("vertex position out of the supported range");
        }
        // Below the predicates' range the sign could be wrong; such a tiny
        // offset is far below any meshing tolerance.
        if (std::abs(c) < predicates::MIN_COORDINATE) c = 0.0;
    }
    if (!planar_) {
        // Keep the order along the line; a vertex moved onto another one's
        // position drops out of it (and of duplicate detection).
        if (auto it = line_.find(line_key(pts_[v])); it != line_.end() && it->second == v) line_.erase(it);
        pts_[v] = q;
        line_.emplace(line_key(q), v);
        return;
    }
    pts_[v] = q;
    preview_usable_ = false;
}

std::vector<std::array<VertexHandle, 3>> Triangulation::inner_faces() const {
    std::vector<std::array<VertexHandle, 3>> out;
    out.reserve(faces_.size() / 2 + 1);
    for (FaceHandle f = 0; f < faces_.size(); ++f) {
        if (is_inner_face(f)) out.push_back(faces_[f].v);
    }
    return out;
}

std::vector<VertexHandle> Triangulation::hull_vertices() const {
    std::vector<VertexHandle> out;
    if (!planar_) return out;
    const auto ghost = [&](FaceHandle f) { return ghost_slot(faces_[f]); };
    FaceHandle start = 0;
    while (start < faces_.size() && ghost(start) < 0) ++start;
    if (start == faces_.size()) return out;
    // A ghost face (GHOST, a, b) holds the hull edge a-b seen clockwise, and
    // its neighbour across b-GHOST the next one: the walk lists the border
    // clockwise. The bound only guards a mesh folded by moved vertices.
    FaceHandle f = start;
    do {
        const int g = ghost(f);
        if (g < 0 || out.size() > faces_.size()) return {};
        out.push_back(faces_[f].v[nx(g)]);
        f = faces_[f].n[nx(g)];
    } while (f != start);
    std::reverse(out.begin(), out.end());
    return out;
}

bool Triangulation::preview(Uv p, FaceHandle hint, Preview& out) const {
    preview_usable_ = false;
    out.face = NO_FACE;
    out.on_vertex = out.on_constraint = false;
    out.constraints.clear();
    out.vertices.clear();
    if (!planar_ || !accepted(p.u) || !accepted(p.v)) return false;
    const double q[2] = {p.u, p.v};
    const Location loc = locate(q, hint < faces_.size() ? hint : vface_[pts_.size() - 1]);
    if (loc.where == Where::Failed || loc.where == Where::Outside || !is_inner_face(loc.f)) return false;
    out.face = loc.f;
    if (loc.where == Where::OnVertex) {
        out.on_vertex = true;
        return true;
    }
    if (loc.where == Where::OnEdge && ((faces_[loc.f].cons >> loc.i) & 1u)) out.on_constraint = true;
    // Grown with room to spare: refinement previews after every insertion.
    if (seen_.size() < faces_.size()) seen_.resize(2 * faces_.size(), 0);
    if (seen_vertex_.size() < pts_.size()) seen_vertex_.resize(2 * pts_.size(), 0);
    if (++seen_op_ == 0) {
        std::fill(seen_.begin(), seen_.end(), 0u);
        std::fill(seen_vertex_.begin(), seen_vertex_.end(), 0u);
        seen_op_ = 1;
    }
    // The region and the vertex list are filled through their own counts
    // into buffers that only grow: the loop then has no growth check per
    // element that calls out.
    if (region_.size() < 64) region_.resize(64);
    if (vertex_buffer_.size() < 64) vertex_buffer_.resize(64);
    std::size_t nregion = 1, nvertices = 0;
    region_[0] = loc.f;
    seen_[loc.f] = seen_op_;
    // The region's border is taken on the way, in the order insert_previewed
    // wants it (region order, then edge order): an edge is on the border
    // when it is a constraint or the face across stays outside, and a face
    // left outside once stays outside (its in-circle test does not depend
    // on where the walk came from).
    border_.clear();
    bool border_ok = true;
    // The region of a Delaunay insertion is small on average; the cap only
    // bounds the work on a mesh folded by moved vertices.
    const std::size_t cap = 4096;
    for (std::size_t k = 0; k < nregion && k < cap; ++k) {
        const FaceHandle f = region_[k];
        const Face& F = faces_[f];
        // Room for this face's vertices and the faces it adds.
        if (nvertices + 3 > vertex_buffer_.size()) vertex_buffer_.resize(2 * vertex_buffer_.size());
        if (nregion + 3 > region_.size()) region_.resize(2 * region_.size());
        // Unrolled: the edge indices become constants.
#pragma GCC unroll 3
        for (int i = 0; i < 3; ++i) {
            if (F.v[i] != GHOST && seen_vertex_[F.v[i]] != seen_op_) {
                seen_vertex_[F.v[i]] = seen_op_;
                vertex_buffer_[nvertices++] = F.v[i];
            }
            const VertexHandle a = F.v[nx(i)], b = F.v[pv(i)];
            const FaceHandle g = F.n[i];
            const bool cons = (F.cons >> i) & 1u;
            if (cons) {
                out.constraints.emplace_back(a, b);
            } else {
                if (g < faces_.size() && seen_[g] == seen_op_) continue;
                if (g < faces_.size() && is_inner_face(g)) {
                    const Face& G = faces_[g];
                    if (in_circle(pt(G.v[0]), pt(G.v[1]), pt(G.v[2]), q) > 0) {
                        seen_[g] = seen_op_;
                        region_[nregion++] = g;
                        continue;
                    }
                }
            }
            const int j = back_index(g, f);
            if (j < 0) border_ok = false;
            border_.push_back({a, b, g, j, static_cast<std::uint8_t>(cons)});
        }
    }
    region_size_ = nregion;
    out.vertices.assign(vertex_buffer_.begin(), vertex_buffer_.begin() + static_cast<std::ptrdiff_t>(nvertices));
    // A constraint between two faces of the region would be lost (the
    // border's constraints are those listed).
    if (!out.constraints.empty()) {
        for (const BorderEdge& e : border_) {
            if (e.cons && e.out < faces_.size() && seen_[e.out] == seen_op_) border_ok = false;
        }
    }
    preview_point_ = {q[0], q[1]};
    preview_face_ = loc.f;
    preview_usable_ = nregion < cap;
    border_usable_ = border_ok;
    return true;
}

std::optional<VertexHandle> Triangulation::insert_previewed(Uv p) {
    const std::array<double, 2> q{p.u, p.v};
    if (!preview_usable_ || q[0] != preview_point_[0] || q[1] != preview_point_[1] ||
        pts_.size() >= static_cast<std::size_t>(GHOST) - 1) {
        return insert(p, preview_usable_ ? preview_face_ : NO_FACE);
    }
    const FaceHandle fallback = preview_face_;
    // The border, as the preview found it, must face p all round.
    if (!border_usable_) return insert(p, fallback);
    for (const BorderEdge& e : border_) {
        if (!(orient(e.a, e.b, q.data()) > 0)) return insert(p, fallback);
    }
    // A disk of k triangles without inner vertices has k + 2 border edges;
    // chained end to start they must close into one cycle through distinct
    // vertices. The chain goes through a per-vertex table: border edge by
    // start vertex, valid for this call's stamp.
    const std::size_t m = border_.size();
    if (m != region_size_ + 2) return insert(p, fallback);
    if (border_at_.size() < pts_.size()) border_at_.resize(2 * pts_.size() + 16, 0);
    if (++border_op_ == 0) {
        std::fill(border_at_.begin(), border_at_.end(), std::uint64_t{0});
        border_op_ = 1;
    }
    const std::uint64_t tag = static_cast<std::uint64_t>(border_op_) << 32;
    for (std::size_t j = 0; j < m; ++j) {
        std::uint64_t& at = border_at_[border_[j].a];
        if ((at >> 32) == border_op_) return insert(p, fallback);
        at = tag | j;
    }
    // Slots go to the border edges in an order set by the region alone
    // (lowest slot to the edge from the lowest vertex, then around), not by
    // which of its faces the walk met first: a point on an edge lies in
    // either face, as rounding has it, and refinement breaks ties between
    // equal faces by slot.
    std::size_t first = 0;
    for (std::size_t j = 1; j < m; ++j) {
        if (border_[j].a < border_[first].a) first = j;
    }
    cycle_.clear();
    for (std::size_t j = first, step = 0; step < m; ++step) {
        if (step > 0 && j == first) return insert(p, fallback);  // more than one cycle
        cycle_.push_back(static_cast<std::uint32_t>(j));
        const std::uint64_t at = border_at_[border_[j].b];
        if ((at >> 32) != border_op_) return insert(p, fallback);
        j = static_cast<std::size_t>(at & 0xFFFFFFFFu);
    }
    if (border_[cycle_.back()].b != border_[first].a) return insert(p, fallback);

    // The edit lists are known without the stamps of begin_op/touch: the
    // region's faces go, their slots and two new ones (above all others)
    // come back, each list ascending.
    preview_usable_ = false;
    // The fan's slots are the created list itself: one copy fewer.
    destroyed_.assign(region_.begin(), region_.begin() + static_cast<std::ptrdiff_t>(region_size_));
    sort_short(destroyed_);
    std::vector<FaceHandle>& fan = created_;
    fan.assign(destroyed_.begin(), destroyed_.end());
    const auto h = static_cast<VertexHandle>(pts_.size());
    pts_.push_back(q);
    vface_.push_back(fan[0]);
    for (int k = 0; k < 2; ++k) {
        fan.push_back(static_cast<FaceHandle>(faces_.size()));
        faces_.push_back(Face{{GHOST, GHOST, GHOST}, {NO_FACE, NO_FACE, NO_FACE}, 0});
        stamp_.push_back(0);
    }
    ntouched_ = 0;
    lists_pending_ = false;
    // Face j is (p, a_j, b_j): across p the border's outer face, across
    // a_j the next face of the fan, across b_j the one before.
    // Neighbours by index steps rather than by remainders (a division each).
    for (std::size_t j = 0; j < m; ++j) {
        const BorderEdge& e = border_[cycle_[j]];
        const FaceHandle next = fan[j + 1 == m ? 0 : j + 1];
        const FaceHandle prev = fan[j == 0 ? m - 1 : j - 1];
        faces_[fan[j]] = Face{{h, e.a, e.b}, {e.out, next, prev}, e.cons};
        faces_[e.out].n[e.out_slot] = fan[j];
        vface_[e.a] = fan[j];
    }
    return h;
}

std::size_t Triangulation::face_slots() const { return faces_.size(); }

void Triangulation::face_not_inner(FaceHandle f) {
    throw std::out_of_range("face " + std::to_string(f) + " is not an inner face");
}

// ---------------------------------------------------------------------------
// Invariants.

std::string Triangulation::check_invariants() const {
    const std::size_t nv = pts_.size();
    if (!planar_) {
        if (!faces_.empty()) return "faces exist while the vertices lie on one line";
        for (VertexHandle h = 2; h < nv; ++h) {
            if (orient(0, 1, h) != 0) return "vertex " + std::to_string(h) + " is off the line";
        }
        if (line_.size() != nv) return "vertex index along the line is incomplete";
        for (auto it = line_.begin(); it != line_.end() && std::next(it) != line_.end(); ++it) {
            if (!lex_less(pt(it->second), pt(std::next(it)->second))) return "line order broken";
        }
        return {};
    }
    // A triangulated sphere (the plane closed by the ghost vertex) with V
    // vertices has 2V - 4 faces.
    if (faces_.size() != 2 * (nv + 1) - 4) {
        return "face count " + std::to_string(faces_.size()) + " does not match " +
               std::to_string(nv) + " vertices";
    }
    for (FaceHandle f = 0; f < faces_.size(); ++f) {
        const Face& F = faces_[f];
        const std::string at = "face " + std::to_string(f) + ": ";
        int ghosts = 0;
        for (VertexHandle v : F.v) {
            if (v == GHOST) ++ghosts;
            else if (v >= nv) return at + "vertex out of range";
        }
        if (ghosts > 1) return at + "more than one ghost vertex";
        if (F.v[0] == F.v[1] || F.v[1] == F.v[2] || F.v[2] == F.v[0]) return at + "repeated vertex";
        if (ghosts == 0 && !(orient(F.v[0], F.v[1], F.v[2]) > 0)) return at + "not counter-clockwise";
        for (int i = 0; i < 3; ++i) {
            const FaceHandle g = F.n[i];
            const int j = back_index(g, f);
            if (j < 0) return at + "neighbour " + std::to_string(i) + " does not point back";
            const Face& G = faces_[g];
            if (G.v[nx(j)] != F.v[pv(i)] || G.v[pv(j)] != F.v[nx(i)]) {
                return at + "neighbour " + std::to_string(i) + " does not share the edge";
            }
            const bool cf = (F.cons >> i) & 1u, cg = (G.cons >> j) & 1u;
            if (cf != cg) return at + "constraint flag not symmetric";
            const VertexHandle y = G.v[j];
            if (ghosts == 0 && y != GHOST && !cf &&
                in_circle(pt(F.v[0]), pt(F.v[1]), pt(F.v[2]), pt(y)) > 0) {
                return at + "vertex " + std::to_string(y) + " inside the circumcircle across edge " +
                       edge_text(F.v[nx(i)], F.v[pv(i)]);
            }
            // Two consecutive hull edges a->b, b->c never turn outwards.
            if (ghosts == 1 && F.v[nx(i)] == GHOST) {
                const VertexHandle a = F.v[pv(i)], b = F.v[i];
                if (y != GHOST && orient(a, b, y) > 0) return at + "hull not convex at " + std::to_string(b);
            }
        }
    }
    for (VertexHandle v = 0; v < nv; ++v) {
        const FaceHandle f = vface_[v];
        if (f >= faces_.size()) return "vertex " + std::to_string(v) + " has no face";
        const Face& F = faces_[f];
        if (F.v[0] != v && F.v[1] != v && F.v[2] != v) {
            return "vertex " + std::to_string(v) + " points at a face without it";
        }
    }
    return {};
}

}  // namespace tessara::delaunay2d
