// Exact geometric predicates on doubles (adaptive-precision expansion
// arithmetic after Shewchuk, "Adaptive Precision Floating-Point Arithmetic and
// Fast Robust Geometric Predicates", 1997). The sign of every result is exact
// for finite inputs whose magnitudes stay within the documented range; the
// magnitude is an approximation of the determinant.
#pragma once

#include <cmath>

namespace tessara::predicates {

// Signs are exact for coordinates that are 0 or whose magnitude lies in
// [MIN_COORDINATE, MAX_COORDINATE]. Why these bounds: such a coordinate is a
// multiple of 2^-179 (1e-38 > 2^-127, and a double keeps 53 bits), so every
// product of up to five coordinate differences -- insphere has degree 5 -- is
// a multiple of 2^-895 and every value in the expansions, error bounds
// included (about 2^-100 of such a product), is a normal double: nothing
// underflows. At the top, degree-5 terms stay below 1e255: nothing overflows.
// orient2d, incircle and orient3d have lower degree and therefore margin.
inline constexpr double MAX_COORDINATE = 1e50;
inline constexpr double MIN_COORDINATE = 1e-38;

inline bool in_supported_range(double x) {
    const double m = x < 0 ? -x : x;
    return m == 0.0 || (m >= MIN_COORDINATE && m <= MAX_COORDINATE);
}

// > 0 when a, b, c are counter-clockwise, < 0 clockwise, 0 collinear.
double orient2d(const double* a, const double* b, const double* c);

// > 0 when d lies inside the circle through a, b, c (counter-clockwise),
// < 0 outside, 0 on it.
double incircle(const double* a, const double* b, const double* c, const double* d);

namespace detail {
// The exact stages behind the inline first stage below; `permanent` is the
// first stage's magnitude bound.
double orient3d_tail(const double* a, const double* b, const double* c, const double* d,
                     double permanent);
double insphere_tail(const double* a, const double* b, const double* c, const double* d,
                     const double* e, double permanent);

inline constexpr double EPS = 1.1102230246251565e-16;  // 2^-53
// |exact - first-stage determinant| <= bound * first-stage permanent.
inline constexpr double CCW_ERRBOUND_A = (3.0 + 16.0 * EPS) * EPS;
inline constexpr double O3D_ERRBOUND_A = (7.0 + 56.0 * EPS) * EPS;
inline constexpr double ISP_ERRBOUND_A = (16.0 + 224.0 * EPS) * EPS;

// The 3-D tests sit in the inner loops of tetrahedralisation, where nearly
// every call is settled by the first floating-point stage; keeping that stage
// inline lets the compiler fuse it with the caller's loads, and callers with
// a bound of their own (one for a whole point set, say) can run it without
// the permanent: the determinant is evaluated exactly as the error bounds
// assume, the permanent (the bound's scale) only on request.

template <bool WITH_PERMANENT>
inline double orient3d_first_stage(const double* a, const double* b, const double* c, const double* d,
                                   double* permanent = nullptr) {
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
    const double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];
    const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
    const double cdxady = cdx * ady, adxcdy = adx * cdy;
    const double adxbdy = adx * bdy, bdxady = bdx * ady;
    if constexpr (WITH_PERMANENT) {
        *permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * std::fabs(adz) +
                     (std::fabs(cdxady) + std::fabs(adxcdy)) * std::fabs(bdz) +
                     (std::fabs(adxbdy) + std::fabs(bdxady)) * std::fabs(cdz);
    }
    return adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
}

// The 2-D in-circle determinant as its first stage evaluates it, with the
// permanent (its error scale); the engine reuses it to settle lattice ties.
[[gnu::always_inline]] inline double incircle_first_stage(const double* a, const double* b, const double* c, const double* d,
                                   double* permanent) {
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
    const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
    const double alift = adx * adx + ady * ady;
    const double cdxady = cdx * ady, adxcdy = adx * cdy;
    const double blift = bdx * bdx + bdy * bdy;
    const double adxbdy = adx * bdy, bdxady = bdx * ady;
    const double clift = cdx * cdx + cdy * cdy;
    *permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                 (std::fabs(cdxady) + std::fabs(adxcdy)) * blift +
                 (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
    return alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
}

template <bool WITH_PERMANENT>
inline double insphere_first_stage(const double* a, const double* b, const double* c, const double* d,
                                   const double* e, double* permanent = nullptr) {
    const double aex = a[0] - e[0], bex = b[0] - e[0], cex = c[0] - e[0], dex = d[0] - e[0];
    const double aey = a[1] - e[1], bey = b[1] - e[1], cey = c[1] - e[1], dey = d[1] - e[1];
    const double aez = a[2] - e[2], bez = b[2] - e[2], cez = c[2] - e[2], dez = d[2] - e[2];

    const double aexbey = aex * bey, bexaey = bex * aey;
    const double bexcey = bex * cey, cexbey = cex * bey;
    const double cexdey = cex * dey, dexcey = dex * cey;
    const double dexaey = dex * aey, aexdey = aex * dey;
    const double aexcey = aex * cey, cexaey = cex * aey;
    const double bexdey = bex * dey, dexbey = dex * bey;
    const double ab = aexbey - bexaey, bc = bexcey - cexbey, cd = cexdey - dexcey;
    const double da = dexaey - aexdey, ac = aexcey - cexaey, bd = bexdey - dexbey;

    const double abc = aez * bc - bez * ac + cez * ab;
    const double bcd = bez * cd - cez * bd + dez * bc;
    const double cda = cez * da + dez * ac + aez * cd;
    const double dab = dez * ab + aez * bd + bez * da;

    const double alift = aex * aex + aey * aey + aez * aez;
    const double blift = bex * bex + bey * bey + bez * bez;
    const double clift = cex * cex + cey * cey + cez * cez;
    const double dlift = dex * dex + dey * dey + dez * dez;

    if constexpr (WITH_PERMANENT) {
        const double az = std::fabs(aez), bz = std::fabs(bez), cz = std::fabs(cez), dz = std::fabs(dez);
        const double pab = std::fabs(aexbey) + std::fabs(bexaey);
        const double pbc = std::fabs(bexcey) + std::fabs(cexbey);
        const double pcd = std::fabs(cexdey) + std::fabs(dexcey);
        const double pda = std::fabs(dexaey) + std::fabs(aexdey);
        const double pac = std::fabs(aexcey) + std::fabs(cexaey);
        const double pbd = std::fabs(bexdey) + std::fabs(dexbey);
        *permanent = (pcd * bz + pbd * cz + pbc * dz) * alift + (pda * cz + pac * dz + pcd * az) * blift +
                     (pab * dz + pbd * az + pda * bz) * clift + (pbc * az + pac * bz + pab * cz) * dlift;
    }
    return (dlift * abc - clift * dab) + (blift * cda - alift * bcd);
}

}  // namespace detail

// > 0 when d lies below the plane through a, b, c, where "below" means a, b, c
// appear counter-clockwise seen from above; 0 when coplanar.
// orient2d with its first stage inline: the same value, and only the cases
// the filter cannot settle make the call. For loops (point location, the
// face passes) that ask at every step.
[[gnu::always_inline]] inline double orient2d_inline(const double* a, const double* b, const double* c) {
    const double detleft = (a[0] - c[0]) * (b[1] - c[1]);
    const double detright = (a[1] - c[1]) * (b[0] - c[0]);
    const double det = detleft - detright;
    if (std::fabs(det) >= detail::CCW_ERRBOUND_A * (std::fabs(detleft) + std::fabs(detright))) return det;
    return orient2d(a, b, c);
}

inline double orient3d(const double* a, const double* b, const double* c, const double* d) {
    double permanent;
    const double det = detail::orient3d_first_stage<true>(a, b, c, d, &permanent);
    // Written so that NaN input falls through to the exact stages.
    if (det > detail::O3D_ERRBOUND_A * permanent || -det > detail::O3D_ERRBOUND_A * permanent)
        return det;
    return detail::orient3d_tail(a, b, c, d, permanent);
}

// > 0 when e lies inside the sphere through a, b, c, d (with orient3d(a, b, c, d) > 0).
inline double insphere(const double* a, const double* b, const double* c, const double* d,
                       const double* e) {
    double permanent;
    const double det = detail::insphere_first_stage<true>(a, b, c, d, e, &permanent);
    if (det > detail::ISP_ERRBOUND_A * permanent || -det > detail::ISP_ERRBOUND_A * permanent)
        return det;
    return detail::insphere_tail(a, b, c, d, e, permanent);
}

}  // namespace tessara::predicates
