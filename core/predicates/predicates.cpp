// Adaptive-precision orient2d, incircle, orient3d and insphere, after
// J. R. Shewchuk, "Adaptive Precision Floating-Point Arithmetic and Fast
// Robust Geometric Predicates", Discrete & Computational Geometry 18 (1997).
//
// Every predicate works in stages and stops at the first that can certify the
// sign:
//   A. the determinant in plain doubles, accepted when it exceeds the paper's
//      forward error bound (the common case, a handful of flops);
//   B. the exact determinant of the *rounded* coordinate differences as a
//      floating-point expansion, accepted against a tighter bound, and final
//      when the differences were computed exactly;
//   C. (orient2d, orient3d, incircle) B plus a first-order correction for the
//      differences' rounding errors;
//   D. the exact determinant of the input coordinates themselves, in the
//      homogeneous form (a row (x, y[, z][, lift], 1) per point) that needs no
//      differences, so nothing rounds; its sign is exact.
// insphere goes from B straight to D.
//
// No stage allocates: every expansion lives in a stack buffer sized by the
// proven worst-case length of the operation that fills it. The bounds follow
// from two facts -- a sum of expansions of m and n components has at most
// m + n, and scaling n components by a double gives at most 2n -- and compress
// never lengthens an expansion, so compressing (done wherever an expansion is
// about to be multiplied: there a few components replace dozens) leaves every
// bound intact. Each bound is stated next to its buffer and checked by an
// assertion in debug builds. Stage D of insphere needs about 110 KB of stack
// at its peak; it stays out of line so the earlier stages never reserve it.
//
// Limits: IEEE 754 binary64 with round-to-nearest-even (no x87 extended
// precision, no -ffast-math). Signs are exact when every coordinate is 0 or
// has a magnitude in [MIN_COORDINATE, MAX_COORDINATE] (see predicates.hpp);
// outside it products may overflow or lose bits to underflow. The magnitude
// of a result approximates the determinant, except where incircle settles a
// nearly cocircular case on integers (see incircle_integer): there it is
// -1, 0 or 1.
#include "predicates.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>

#if defined(__FAST_MATH__)
#error "the exact predicates need IEEE arithmetic; do not build them with -ffast-math"
#endif

// With a fused multiply-add the tail of a product is one instruction; without
// one, Dekker's splitting gives the same exact tail. Where the hardware has
// FMA the compiler may also contract a*b - c on its own, which would break the
// splitting, so the FMA path is taken whenever it is available.
#if defined(FP_FAST_FMA) || defined(__FMA__) || defined(__ARM_FEATURE_FMA)
#define TESSARA_PREDICATES_USE_FMA 1
#else
#define TESSARA_PREDICATES_USE_FMA 0
#endif

// The later stages stay out of line so that the filter, which decides nearly
// every call, keeps a small stack frame (insphere's stage B alone needs 27 KB
// of expansions, which would otherwise be reserved and probed on every call).
// Not marked cold: GCC optimises cold code for size, which made the exact
// stages three times slower on degenerate input.
#if defined(__GNUC__)
#define NOINLINE __attribute__((noinline))
#else
#define NOINLINE
#endif

namespace tessara::predicates {
namespace {

// Unit roundoff (half an ulp of 1) and Dekker's splitter for 53-bit doubles.
// Constant expressions, so they need no run-time initialisation and are safe
// to use from any thread.
constexpr double EPS = 0x1p-53;
[[maybe_unused]] constexpr double SPLITTER = 0x1p27 + 1.0;

// Forward error bounds of the paper, per predicate and stage.
constexpr double RESULT_ERRBOUND = (3.0 + 8.0 * EPS) * EPS;
constexpr double CCW_ERRBOUND_A = (3.0 + 16.0 * EPS) * EPS;
constexpr double CCW_ERRBOUND_B = (2.0 + 12.0 * EPS) * EPS;
constexpr double CCW_ERRBOUND_C = (9.0 + 64.0 * EPS) * EPS * EPS;
constexpr double O3D_ERRBOUND_A = (7.0 + 56.0 * EPS) * EPS;
constexpr double O3D_ERRBOUND_B = (3.0 + 28.0 * EPS) * EPS;
constexpr double O3D_ERRBOUND_C = (26.0 + 288.0 * EPS) * EPS * EPS;
constexpr double ICC_ERRBOUND_A = (10.0 + 96.0 * EPS) * EPS;
constexpr double ICC_ERRBOUND_B = (4.0 + 48.0 * EPS) * EPS;
constexpr double ICC_ERRBOUND_C = (44.0 + 576.0 * EPS) * EPS * EPS;
constexpr double ISP_ERRBOUND_A = (16.0 + 224.0 * EPS) * EPS;
constexpr double ISP_ERRBOUND_B = (5.0 + 72.0 * EPS) * EPS;

// ---------------------------------------------------------------------------
// Error-free transformations. Each returns x = fl(result) and the exact
// rounding error y, so that x + y equals the exact result.

// Requires |a| >= |b| (or a == 0).
inline void fast_two_sum(double a, double b, double& x, double& y) {
    x = a + b;
    y = b - (x - a);
}

inline void two_sum(double a, double b, double& x, double& y) {
    x = a + b;
    const double bv = x - a;
    const double av = x - bv;
    y = (a - av) + (b - bv);
}

inline double two_diff_tail(double a, double b, double x) {
    const double bv = a - x;
    const double av = x + bv;
    return (a - av) + (bv - b);
}

inline void two_diff(double a, double b, double& x, double& y) {
    x = a - b;
    y = two_diff_tail(a, b, x);
}

#if !TESSARA_PREDICATES_USE_FMA
// Splits a into two halves of at most 26 significant bits each.
inline void split(double a, double& hi, double& lo) {
    const double c = SPLITTER * a;
    const double big = c - a;
    hi = c - big;
    lo = a - hi;
}
#endif

inline void two_product(double a, double b, double& x, double& y) {
    x = a * b;
#if TESSARA_PREDICATES_USE_FMA
    y = std::fma(a, b, -x);
#else
    double ahi, alo, bhi, blo;
    split(a, ahi, alo);
    split(b, bhi, blo);
    const double err1 = x - ahi * bhi;
    const double err2 = err1 - alo * bhi;
    const double err3 = err2 - ahi * blo;
    y = alo * blo - err3;
#endif
}

// (a1 + a0) - (b1 + b0) as a four-component expansion h[0..3].
inline void two_two_diff(double a1, double a0, double b1, double b0, double* h) {
    double i, j, k;
    two_diff(a0, b0, i, h[0]);
    two_sum(a1, i, j, k);
    two_diff(k, b1, i, h[1]);
    two_sum(j, i, h[3], h[2]);
}

// a*b - c*d exactly, as four components.
inline void cross_diff(double a, double b, double c, double d, double* h) {
    double p1, p0, q1, q0;
    two_product(a, b, p1, p0);
    two_product(c, d, q1, q0);
    two_two_diff(p1, p0, q1, q0, h);
}

// ---------------------------------------------------------------------------
// Expansion arithmetic. An expansion is an array of nonoverlapping doubles in
// increasing order of magnitude whose exact sum is the value; the routines
// drop zero components but always leave at least one.

// h = e + f; h needs room for elen + flen components. Never reads past either
// input (the paper's loop peeks one element beyond the end).
int expansion_sum(int elen, const double* e, int flen, const double* f, double* h) {
    int ei = 0, fi = 0, hi = 0;
    // Next component of smallest magnitude from the two merged inputs.
    auto next = [&]() {
        if (fi >= flen || (ei < elen && ((f[fi] > e[ei]) == (f[fi] > -e[ei])))) return e[ei++];
        return f[fi++];
    };
    double q = next();
    double qnew, hh;
    if (ei < elen && fi < flen) {
        const double n = next();
        fast_two_sum(n, q, qnew, hh);
        q = qnew;
        if (hh != 0.0) h[hi++] = hh;
        while (ei < elen && fi < flen) {
            two_sum(q, next(), qnew, hh);
            q = qnew;
            if (hh != 0.0) h[hi++] = hh;
        }
    }
    while (ei < elen) {
        two_sum(q, e[ei++], qnew, hh);
        q = qnew;
        if (hh != 0.0) h[hi++] = hh;
    }
    while (fi < flen) {
        two_sum(q, f[fi++], qnew, hh);
        q = qnew;
        if (hh != 0.0) h[hi++] = hh;
    }
    if (q != 0.0 || hi == 0) h[hi++] = q;
    return hi;
}

// h = b * e; h needs room for 2 * elen components.
int scale_expansion(int elen, const double* e, double b, double* h) {
    int hi = 0;
    double q, hh;
    two_product(e[0], b, q, hh);
    if (hh != 0.0) h[hi++] = hh;
    for (int i = 1; i < elen; ++i) {
        double p1, p0, sum;
        two_product(e[i], b, p1, p0);
        two_sum(q, p0, sum, hh);
        if (hh != 0.0) h[hi++] = hh;
        fast_two_sum(p1, sum, q, hh);
        if (hh != 0.0) h[hi++] = hh;
    }
    if (q != 0.0 || hi == 0) h[hi++] = q;
    return hi;
}

// Renormalises e into h (which may be e itself): nonadjacent components, the
// largest approximating the sum to within one rounding.
int compress(int elen, const double* e, double* h) {
    int bottom = elen - 1;
    double q = e[bottom];
    for (int i = elen - 2; i >= 0; --i) {
        double qnew, small;
        fast_two_sum(q, e[i], qnew, small);
        if (small != 0.0) {
            h[bottom--] = qnew;
            q = small;
        } else {
            q = qnew;
        }
    }
    int top = 0;
    for (int i = bottom + 1; i < elen; ++i) {
        double qnew, small;
        fast_two_sum(h[i], q, qnew, small);
        if (small != 0.0) h[top++] = small;
        q = qnew;
    }
    h[top] = q;
    return top + 1;
}

double estimate(int elen, const double* e) {
    double q = e[0];
    for (int i = 1; i < elen; ++i) q += e[i];
    return q;
}

// The value of an exact expansion as one double with its exact sign (the
// plain estimate can round to zero when the top component nearly cancels the
// rest). Overwrites e.
double exact_value(int elen, double* e) { return e[compress(elen, e, e) - 1]; }


// ---------------------------------------------------------------------------
// Building blocks for the exact stages.

// Debug check that an expansion fits the buffer its worst case was sized for.
#define TESSARA_EXPANSION_FITS(len, cap) assert((len) >= 1 && (len) <= (cap))

// a * b as an expansion of one or two components; h needs room for 2.
inline int product_expansion(double a, double b, double* h) {
    double x, y;
    two_product(a, b, x, y);
    if (y == 0.0) {
        h[0] = x;
        return 1;
    }
    h[0] = y;
    h[1] = x;
    return 2;
}

// v[0]^2 + ... + v[n-1]^2 (n = 2 or 3) exactly, compressed: at most 2n
// components (one two-component square per coordinate).
int square_sum(const double* v, int n, double* h) {
    double sq[3][2], s2[4];
    int sl[3];
    for (int k = 0; k < n; ++k) sl[k] = product_expansion(v[k], v[k], sq[k]);
    int len = expansion_sum(sl[0], sq[0], sl[1], sq[1], n == 2 ? h : s2);
    if (n == 3) len = expansion_sum(len, s2, sl[2], sq[2], h);
    TESSARA_EXPANSION_FITS(len, 2 * n);
    return compress(len, h, h);
}

// h = e * f, exact: the sum of e scaled by each nonzero component of f, so at
// most 2 * elen * flen components. h and spare need that room, term 2 * elen.
// e should be the longer factor: the work is flen scalings and sums.
int multiply(int elen, const double* e, int flen, const double* f, double* h, double* spare,
             double* term) {
    double* cur = h;
    double* other = spare;
    int len = 0;
    for (int j = 0; j < flen; ++j) {
        if (f[j] == 0.0) continue;
        if (len == 0) {
            len = scale_expansion(elen, e, f[j], cur);
            continue;
        }
        const int tl = scale_expansion(elen, e, f[j], term);
        len = expansion_sum(len, cur, tl, term, other);
        double* t = cur;
        cur = other;
        other = t;
    }
    if (len == 0) {
        h[0] = 0.0;
        return 1;
    }
    if (cur != h) {
        for (int i = 0; i < len; ++i) h[i] = cur[i];
    }
    TESSARA_EXPANSION_FITS(len, 2 * elen * flen);
    return len;
}

// A running exact sum in two buffers of `cap` components each, which take
// turns as source and destination of each addition.
struct RunningSum {
    double* cur;
    double* spare;
    int cap;
    int len = 0;
};

void add_to(RunningSum& s, int n, const double* t) {
    if (s.len == 0) {
        for (int i = 0; i < n; ++i) s.cur[i] = t[i];
        s.len = n;
    } else {
        s.len = expansion_sum(s.len, s.cur, n, t, s.spare);
        double* x = s.cur;
        s.cur = s.spare;
        s.spare = x;
    }
    TESSARA_EXPANSION_FITS(s.len, s.cap);
}

// Leading component of the compressed sum: exact sign, magnitude within one
// rounding of the exact value.
double leading(RunningSum& s) { return exact_value(s.len, s.cur); }

// ---------------------------------------------------------------------------
// Stage D: exact determinants of the input coordinates.
//
// With a row (x, y, 1) per point, orient2d(a, b, c) = det[x y 1](a, b, c);
// subtracting the last row from the others shows this equals the determinant
// of the differences, and likewise orient3d = det[x y z 1](a, b, c, d),
// incircle = det[x y w 1](a, b, c, d) with w = x^2 + y^2, and insphere =
// det[x y z w 1](a, b, c, d, e) with w = x^2 + y^2 + z^2 (the difference
// lifts |p - e|^2 differ from w by terms linear in x, y, z, which do not
// change the determinant). All are built from the same pieces:
//   cross(i, j) = x_i y_j - x_j y_i                      4 components
//   tri(i, j, k) = det[x y 1] = cross(i,j) + cross(j,k) - cross(i,k)
//                                                        12 components
//   quad(rows) = det[x y z 1] = sum_k (-1)^k z_k tri(rows without k)
//                                                        4 * 2 * 12 = 96
// Points are numbered in argument order; minors are keyed by the bit mask of
// the points they use, and rows always stay in increasing order.

constexpr int CROSS_LEN = 4;
constexpr int TRI_LEN = 3 * CROSS_LEN;  // 12
constexpr int QUAD_LEN = 4 * 2 * TRI_LEN;  // 96

struct RawMinors {
    const double* p[5];
    int n;
    double cross[5][5][CROSS_LEN];  // [i][j] for i < j
    double tri[32][TRI_LEN];        // by point mask, compressed
    int tri_len[32];
};

void init_points(RawMinors& m, std::initializer_list<const double*> pts) {
    m.n = 0;
    for (const double* q : pts) m.p[m.n++] = q;
}

void raw_minors(RawMinors& m) {
    for (int i = 0; i < m.n; ++i) {
        for (int j = i + 1; j < m.n; ++j) {
            cross_diff(m.p[i][0], m.p[j][1], m.p[j][0], m.p[i][1], m.cross[i][j]);
        }
    }
    for (int i = 0; i < m.n; ++i) {
        for (int j = i + 1; j < m.n; ++j) {
            for (int k = j + 1; k < m.n; ++k) {
                double neg[CROSS_LEN], s[2 * CROSS_LEN];
                for (int t = 0; t < CROSS_LEN; ++t) neg[t] = -m.cross[i][k][t];
                const int sl = expansion_sum(CROSS_LEN, m.cross[i][j], CROSS_LEN, m.cross[j][k], s);
                const int mask = (1 << i) | (1 << j) | (1 << k);
                double* out = m.tri[mask];
                const int len = expansion_sum(sl, s, CROSS_LEN, neg, out);
                TESSARA_EXPANSION_FITS(len, TRI_LEN);
                m.tri_len[mask] = compress(len, out, out);
            }
        }
    }
}

// det[x y z 1] of the four points in `mask`, compressed; out needs QUAD_LEN.
int raw_quad(const RawMinors& m, int mask, double* out) {
    double buf[2][QUAD_LEN], term[2 * TRI_LEN];
    RunningSum sum{buf[0], buf[1], QUAD_LEN};
    int k = 0;
    for (int i = 0; i < m.n; ++i) {
        if (!(mask & (1 << i))) continue;
        const int rest = mask & ~(1 << i);
        const double z = k % 2 == 0 ? m.p[i][2] : -m.p[i][2];
        add_to(sum, scale_expansion(m.tri_len[rest], m.tri[rest], z, term), term);
        ++k;
    }
    const int len = compress(sum.len, sum.cur, out);
    return len;
}

NOINLINE double orient2d_exact(const double* a, const double* b, const double* c) {
    RawMinors m;  // only the entries raw_minors fills are read
    init_points(m, {a, b, c});
    raw_minors(m);
    return m.tri[7][m.tri_len[7] - 1];
}

NOINLINE double orient3d_exact(const double* a, const double* b, const double* c, const double* d) {
    RawMinors m;  // only the entries raw_minors fills are read
    init_points(m, {a, b, c, d});
    raw_minors(m);
    double out[QUAD_LEN];
    const int len = raw_quad(m, 15, out);
    return out[len - 1];
}

// sum_i (-1)^i w_i tri(others): four terms of at most 2 * 12 * 4 = 96.
constexpr int ICC_TERM_LEN = 2 * TRI_LEN * 4;
constexpr int ICC_EXACT_LEN = 4 * ICC_TERM_LEN;  // 384

NOINLINE double incircle_exact(const double* a, const double* b, const double* c,
                               const double* d) {
    RawMinors m;  // only the entries raw_minors fills are read
    init_points(m, {a, b, c, d});
    raw_minors(m);
    double buf[2][ICC_EXACT_LEN], prod[ICC_TERM_LEN], spare[ICC_TERM_LEN], term[2 * TRI_LEN];
    RunningSum sum{buf[0], buf[1], ICC_EXACT_LEN};
    for (int i = 0; i < 4; ++i) {
        // The sign (-1)^i goes into the lift: negation is exact.
        double w[4];
        const int wl = square_sum(m.p[i], 2, w);
        if (i % 2 == 1) {
            for (int t = 0; t < wl; ++t) w[t] = -w[t];
        }
        const int rest = 15 & ~(1 << i);
        add_to(sum, multiply(m.tri_len[rest], m.tri[rest], wl, w, prod, spare, term), prod);
    }
    return leading(sum);
}

// sum_i (-1)^(i+1) w_i quad(others): five terms of at most 2 * 96 * 6 = 1152.
constexpr int ISP_TERM_LEN = 2 * QUAD_LEN * 6;
constexpr int ISP_EXACT_LEN = 5 * ISP_TERM_LEN;  // 5760

NOINLINE double insphere_exact(const double* a, const double* b, const double* c, const double* d,
                               const double* e) {
    RawMinors m;  // only the entries raw_minors fills are read
    init_points(m, {a, b, c, d, e});
    raw_minors(m);
    double buf[2][ISP_EXACT_LEN], prod[ISP_TERM_LEN], spare[ISP_TERM_LEN], term[2 * QUAD_LEN];
    RunningSum sum{buf[0], buf[1], ISP_EXACT_LEN};
    for (int i = 0; i < 5; ++i) {
        double quad[QUAD_LEN], w[6];
        const int ql = raw_quad(m, 31 & ~(1 << i), quad);
        const int wl = square_sum(m.p[i], 3, w);
        if (i % 2 == 0) {
            for (int t = 0; t < wl; ++t) w[t] = -w[t];
        }
        add_to(sum, multiply(ql, quad, wl, w, prod, spare, term), prod);
    }
    return leading(sum);
}

// ---------------------------------------------------------------------------
// Stages B and C.

NOINLINE double orient2d_adapt(const double* a, const double* b, const double* c, double detsum) {
    const double acx = a[0] - c[0], bcx = b[0] - c[0];
    const double acy = a[1] - c[1], bcy = b[1] - c[1];

    double bexp[4];
    cross_diff(acx, bcy, acy, bcx, bexp);
    double det = estimate(4, bexp);
    double errbound = CCW_ERRBOUND_B * detsum;
    if (det >= errbound || -det >= errbound) return det;

    const double acxtail = two_diff_tail(a[0], c[0], acx);
    const double bcxtail = two_diff_tail(b[0], c[0], bcx);
    const double acytail = two_diff_tail(a[1], c[1], acy);
    const double bcytail = two_diff_tail(b[1], c[1], bcy);
    if (acxtail == 0.0 && acytail == 0.0 && bcxtail == 0.0 && bcytail == 0.0) {
        return exact_value(4, bexp);
    }

    errbound = CCW_ERRBOUND_C * detsum + RESULT_ERRBOUND * std::fabs(det);
    det += (acx * bcytail + bcy * acxtail) - (acy * bcxtail + bcx * acytail);
    if (det >= errbound || -det >= errbound) return det;

    return orient2d_exact(a, b, c);
}

NOINLINE double orient3d_adapt(const double* a, const double* b, const double* c, const double* d,
                      double permanent) {
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
    const double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];

    double bc[4], ca[4], ab[4];
    cross_diff(bdx, cdy, cdx, bdy, bc);
    cross_diff(cdx, ady, adx, cdy, ca);
    cross_diff(adx, bdy, bdx, ady, ab);
    double adet[8], bdet[8], cdet[8], abdet[16], fin[24];
    const int alen = scale_expansion(4, bc, adz, adet);
    const int blen = scale_expansion(4, ca, bdz, bdet);
    const int clen = scale_expansion(4, ab, cdz, cdet);
    const int ablen = expansion_sum(alen, adet, blen, bdet, abdet);
    const int finlen = expansion_sum(ablen, abdet, clen, cdet, fin);
    double det = estimate(finlen, fin);
    double errbound = O3D_ERRBOUND_B * permanent;
    if (det >= errbound || -det >= errbound) return det;

    const double adxtail = two_diff_tail(a[0], d[0], adx);
    const double bdxtail = two_diff_tail(b[0], d[0], bdx);
    const double cdxtail = two_diff_tail(c[0], d[0], cdx);
    const double adytail = two_diff_tail(a[1], d[1], ady);
    const double bdytail = two_diff_tail(b[1], d[1], bdy);
    const double cdytail = two_diff_tail(c[1], d[1], cdy);
    const double adztail = two_diff_tail(a[2], d[2], adz);
    const double bdztail = two_diff_tail(b[2], d[2], bdz);
    const double cdztail = two_diff_tail(c[2], d[2], cdz);
    if (adxtail == 0.0 && bdxtail == 0.0 && cdxtail == 0.0 && adytail == 0.0 &&
        bdytail == 0.0 && cdytail == 0.0 && adztail == 0.0 && bdztail == 0.0 &&
        cdztail == 0.0) {
        return exact_value(finlen, fin);
    }

    errbound = O3D_ERRBOUND_C * permanent + RESULT_ERRBOUND * std::fabs(det);
    det += (adz * ((bdx * cdytail + cdy * bdxtail) - (bdy * cdxtail + cdx * bdytail)) +
            adztail * (bdx * cdy - bdy * cdx)) +
           (bdz * ((cdx * adytail + ady * cdxtail) - (cdy * adxtail + adx * cdytail)) +
            bdztail * (cdx * ady - cdy * adx)) +
           (cdz * ((adx * bdytail + bdy * adxtail) - (ady * bdxtail + bdx * adytail)) +
            cdztail * (adx * bdy - ady * bdx));
    if (det >= errbound || -det >= errbound) return det;

    return orient3d_exact(a, b, c, d);
}


// minor * lift, where lift = x^2 + y^2 [+ z^2] of the point's differences, as
// an exact expansion. Both factors are compressed first: a minor of n
// components and a lift of 2 * ncoords give at most 2 * n * 2 * ncoords
// components, so out needs 4 * n * ncoords. Compressing makes the product
// cheap: on lattice-like input each factor shrinks to one or two components.
int lifted(int n, double* minor, const double* coords, int ncoords, double* out) {
    constexpr int MAX_MINOR = 24;  // insphere's 3x3 minors
    assert(n <= MAX_MINOR);
    double lift[6], spare[4 * MAX_MINOR * 3], term[2 * MAX_MINOR];
    const int ml = compress(n, minor, minor);
    const int ll = square_sum(coords, ncoords, lift);
    return multiply(ml, minor, ll, lift, out, spare, term);
}

// ---------------------------------------------------------------------------
// incircle on integers. Where the first stage fails the points are nearly
// cocircular, and on real input (wire points sampled on arcs, points of a
// refined grid) their coordinates mostly share one binary point: each is an
// integer multiple of 2^lo below 2^(lo + 60) in magnitude. Scaled by 2^-lo
// they are integers, their differences fit 62 bits, the 2x2 minors and the
// lifts 124 bits and the determinant 249, so 128-bit products and one
// 256-bit sum give its exact sign at a fraction of the expansions' cost.

using i128 = __int128;
using u128 = unsigned __int128;

struct Wide {
    std::uint64_t w[4];  // two's complement, least significant word first
};

// x * y for |x|, |y| < 2^126.
Wide wide_product(i128 x, i128 y) {
    const bool negative = (x < 0) != (y < 0);
    const u128 ux = x < 0 ? -static_cast<u128>(x) : static_cast<u128>(x);
    const u128 uy = y < 0 ? -static_cast<u128>(y) : static_cast<u128>(y);
    const u128 x0 = static_cast<std::uint64_t>(ux), x1 = ux >> 64;
    const u128 y0 = static_cast<std::uint64_t>(uy), y1 = uy >> 64;
    const u128 p00 = x0 * y0, p01 = x0 * y1, p10 = x1 * y0, p11 = x1 * y1;
    Wide r;
    u128 t = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
    r.w[0] = static_cast<std::uint64_t>(p00);
    r.w[1] = static_cast<std::uint64_t>(t);
    t = (t >> 64) + (p01 >> 64) + (p10 >> 64) + static_cast<std::uint64_t>(p11);
    r.w[2] = static_cast<std::uint64_t>(t);
    r.w[3] = static_cast<std::uint64_t>((t >> 64) + (p11 >> 64));
    if (negative) {
        std::uint64_t carry = 1;
        for (std::uint64_t& word : r.w) {
            word = ~word + carry;
            carry = carry != 0 && word == 0;
        }
    }
    return r;
}

Wide wide_sum(const Wide& x, const Wide& y) {
    Wide r;
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 t = static_cast<u128>(x.w[i]) + y.w[i] + carry;
        r.w[i] = static_cast<std::uint64_t>(t);
        carry = static_cast<std::uint64_t>(t >> 64);
    }
    return r;
}

// The sign of the determinant as -1, 0 or 1, or nothing when the coordinates
// do not share a binary point that narrowly (or one is not finite, or is
// subnormal).
std::optional<double> incircle_integer(const double* a, const double* b, const double* c, const double* d) {
    const double* const coords[8] = {a, a + 1, b, b + 1, c, c + 1, d, d + 1};
    int lo = 1 << 20, hi = -(1 << 20);
    for (const double* x : coords) {
        if (*x == 0.0) continue;
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(*x);
        const int biased = static_cast<int>((bits >> 52) & 0x7FF);
        if (biased == 0 || biased == 0x7FF) return std::nullopt;
        const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
        lo = std::min(lo, biased - 1075 + std::countr_zero(mantissa));
        hi = std::max(hi, biased - 1022);  // |x| < 2^hi
    }
    if (hi < lo) return 0.0;  // every coordinate 0
    // 2^-lo must be a normal double for the scaling to be exact.
    if (hi - lo > 60 || lo < -1022 || lo > 1022) return std::nullopt;
    const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(1023 - lo) << 52);
    std::int64_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = static_cast<std::int64_t>(*coords[i] * scale);
    const i128 adx = v[0] - v[6], ady = v[1] - v[7];
    const i128 bdx = v[2] - v[6], bdy = v[3] - v[7];
    const i128 cdx = v[4] - v[6], cdy = v[5] - v[7];
    const i128 bc = bdx * cdy - cdx * bdy, ca = cdx * ady - adx * cdy, ab = adx * bdy - bdx * ady;
    const i128 alift = adx * adx + ady * ady, blift = bdx * bdx + bdy * bdy, clift = cdx * cdx + cdy * cdy;
    const Wide det = wide_sum(wide_sum(wide_product(alift, bc), wide_product(blift, ca)), wide_product(clift, ab));
    if ((det.w[0] | det.w[1] | det.w[2] | det.w[3]) == 0) return 0.0;
    return (det.w[3] >> 63) != 0 ? -1.0 : 1.0;
}

NOINLINE double incircle_adapt(const double* a, const double* b, const double* c, const double* d,
                      double permanent) {
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];

    double bc[4], ca[4], ab[4];
    cross_diff(bdx, cdy, cdx, bdy, bc);
    cross_diff(cdx, ady, adx, cdy, ca);
    cross_diff(adx, bdy, bdx, ady, ab);
    const double acoords[2] = {adx, ady}, bcoords[2] = {bdx, bdy}, ccoords[2] = {cdx, cdy};
    // Minors of 4 components times lifts of 4: 32 each, 96 in all.
    double adet[32], bdet[32], cdet[32], abdet[64], fin[96];
    const int alen = lifted(4, bc, acoords, 2, adet);
    const int blen = lifted(4, ca, bcoords, 2, bdet);
    const int clen = lifted(4, ab, ccoords, 2, cdet);
    const int ablen = expansion_sum(alen, adet, blen, bdet, abdet);
    const int finlen = expansion_sum(ablen, abdet, clen, cdet, fin);
    TESSARA_EXPANSION_FITS(finlen, 96);

    double det = estimate(finlen, fin);
    double errbound = ICC_ERRBOUND_B * permanent;
    if (det >= errbound || -det >= errbound) return det;

    const double adxtail = two_diff_tail(a[0], d[0], adx);
    const double adytail = two_diff_tail(a[1], d[1], ady);
    const double bdxtail = two_diff_tail(b[0], d[0], bdx);
    const double bdytail = two_diff_tail(b[1], d[1], bdy);
    const double cdxtail = two_diff_tail(c[0], d[0], cdx);
    const double cdytail = two_diff_tail(c[1], d[1], cdy);
    if (adxtail == 0.0 && bdxtail == 0.0 && cdxtail == 0.0 && adytail == 0.0 &&
        bdytail == 0.0 && cdytail == 0.0) {
        return exact_value(finlen, fin);
    }

    errbound = ICC_ERRBOUND_C * permanent + RESULT_ERRBOUND * std::fabs(det);
    det += ((adx * adx + ady * ady) *
                ((bdx * cdytail + cdy * bdxtail) - (bdy * cdxtail + cdx * bdytail)) +
            2.0 * (adx * adxtail + ady * adytail) * (bdx * cdy - bdy * cdx)) +
           ((bdx * bdx + bdy * bdy) *
                ((cdx * adytail + ady * cdxtail) - (cdy * adxtail + adx * cdytail)) +
            2.0 * (bdx * bdxtail + bdy * bdytail) * (cdx * ady - cdy * adx)) +
           ((cdx * cdx + cdy * cdy) *
                ((adx * bdytail + bdy * adxtail) - (ady * bdxtail + bdx * adytail)) +
            2.0 * (cdx * cdxtail + cdy * cdytail) * (adx * bdy - ady * bdx));
    if (det >= errbound || -det >= errbound) return det;

    return incircle_exact(a, b, c, d);
}

// z1*m1 + z2*m2 + z3*m3 for 2x2 minors of at most four components each: a
// 3x3 determinant expanded along its z column (3 * 2 * 4 = 24 components at
// most).
int minor3(double z1, int n1, const double* m1, double z2, int n2, const double* m2, double z3,
           int n3, const double* m3, double* out) {
    double t1[8], t2[8], t3[8], t12[16];
    const int l1 = scale_expansion(n1, m1, z1, t1);
    const int l2 = scale_expansion(n2, m2, z2, t2);
    const int l3 = scale_expansion(n3, m3, z3, t3);
    const int l12 = expansion_sum(l1, t1, l2, t2, t12);
    const int len = expansion_sum(l12, t12, l3, t3, out);
    TESSARA_EXPANSION_FITS(len, 24);
    return len;
}

NOINLINE double insphere_adapt(const double* a, const double* b, const double* c, const double* d,
                      const double* e, double permanent) {
    const double aex = a[0] - e[0], bex = b[0] - e[0], cex = c[0] - e[0], dex = d[0] - e[0];
    const double aey = a[1] - e[1], bey = b[1] - e[1], cey = c[1] - e[1], dey = d[1] - e[1];
    const double aez = a[2] - e[2], bez = b[2] - e[2], cez = c[2] - e[2], dez = d[2] - e[2];

    double ab[4], bc[4], cd[4], da[4], ac[4], bd[4];
    cross_diff(aex, bey, bex, aey, ab);
    cross_diff(bex, cey, cex, bey, bc);
    cross_diff(cex, dey, dex, cey, cd);
    cross_diff(dex, aey, aex, dey, da);
    cross_diff(aex, cey, cex, aey, ac);
    cross_diff(bex, dey, dex, bey, bd);
    // Each 2x2 minor is scaled twice below; compressed, it usually has one or
    // two components instead of four.
    const int abl = compress(4, ab, ab), bcl = compress(4, bc, bc), cdl = compress(4, cd, cd);
    const int dal = compress(4, da, da), acl = compress(4, ac, ac), bdl = compress(4, bd, bd);

    double abc[24], bcd[24], cda[24], dab[24];
    const int abclen = minor3(aez, bcl, bc, -bez, acl, ac, cez, abl, ab, abc);
    const int bcdlen = minor3(bez, cdl, cd, -cez, bdl, bd, dez, bcl, bc, bcd);
    const int cdalen = minor3(cez, dal, da, dez, acl, ac, aez, cdl, cd, cda);
    const int dablen = minor3(dez, abl, ab, aez, bdl, bd, bez, dal, da, dab);

    // det = (dlift*abc - clift*dab) + (blift*cda - alift*bcd); the minus
    // signs are folded into negated copies of the minors.
    for (int i = 0; i < dablen; ++i) dab[i] = -dab[i];
    for (int i = 0; i < bcdlen; ++i) bcd[i] = -bcd[i];
    const double acoords[3] = {aex, aey, aez}, bcoords[3] = {bex, bey, bez},
                 ccoords[3] = {cex, cey, cez}, dcoords[3] = {dex, dey, dez};
    // Minors of 24 times lifts of 6: 288 each, 1152 in all.
    double adet[288], bdet[288], cdet[288], ddet[288], abdet[576], cddet[576], fin[1152];
    const int alen = lifted(bcdlen, bcd, acoords, 3, adet);
    const int blen = lifted(cdalen, cda, bcoords, 3, bdet);
    const int clen = lifted(dablen, dab, ccoords, 3, cdet);
    const int dlen = lifted(abclen, abc, dcoords, 3, ddet);
    const int ablen = expansion_sum(alen, adet, blen, bdet, abdet);
    const int cdlen = expansion_sum(clen, cdet, dlen, ddet, cddet);
    const int finlen = expansion_sum(ablen, abdet, cdlen, cddet, fin);
    TESSARA_EXPANSION_FITS(finlen, 1152);
    const double det = estimate(finlen, fin);
    const double errbound = ISP_ERRBOUND_B * permanent;
    if (det >= errbound || -det >= errbound) return det;

    const double tails[12] = {
        two_diff_tail(a[0], e[0], aex), two_diff_tail(a[1], e[1], aey),
        two_diff_tail(a[2], e[2], aez), two_diff_tail(b[0], e[0], bex),
        two_diff_tail(b[1], e[1], bey), two_diff_tail(b[2], e[2], bez),
        two_diff_tail(c[0], e[0], cex), two_diff_tail(c[1], e[1], cey),
        two_diff_tail(c[2], e[2], cez), two_diff_tail(d[0], e[0], dex),
        two_diff_tail(d[1], e[1], dey), two_diff_tail(d[2], e[2], dez)};
    bool exact_differences = true;
    for (double t : tails) exact_differences = exact_differences && t == 0.0;
    if (exact_differences) return exact_value(finlen, fin);

    return insphere_exact(a, b, c, d, e);
}

}  // namespace


// ---------------------------------------------------------------------------
// Stage A of each predicate.

double orient2d(const double* a, const double* b, const double* c) {
    const double detleft = (a[0] - c[0]) * (b[1] - c[1]);
    const double detright = (a[1] - c[1]) * (b[0] - c[0]);
    const double det = detleft - detright;
    // The paper tests the terms' signs first (terms of opposite sign cannot
    // cancel); the single comparison below accepts those cases too, since then
    // |det| is about detsum, and it avoids branches that random input
    // mispredicts half the time. Two zero terms give 0 >= 0: the exact value
    // is 0, because no product of nonzero differences underflows in range.
    const double detsum = std::fabs(detleft) + std::fabs(detright);
    if (std::fabs(det) >= CCW_ERRBOUND_A * detsum) return det;
    return orient2d_adapt(a, b, c, detsum);
}

double incircle(const double* a, const double* b, const double* c, const double* d) {
    double permanent;
    const double det = detail::incircle_first_stage(a, b, c, d, &permanent);
    const double errbound = ICC_ERRBOUND_A * permanent;
    if (std::fabs(det) > errbound) return det;
    if (const auto sign = incircle_integer(a, b, c, d)) return *sign;
    return incircle_adapt(a, b, c, d, permanent);
}

namespace detail {

double orient3d_tail(const double* a, const double* b, const double* c, const double* d,
                     double permanent) {
    return orient3d_adapt(a, b, c, d, permanent);
}

double insphere_tail(const double* a, const double* b, const double* c, const double* d,
                     const double* e, double permanent) {
    return insphere_adapt(a, b, c, d, e, permanent);
}

}  // namespace detail

}  // namespace tessara::predicates
