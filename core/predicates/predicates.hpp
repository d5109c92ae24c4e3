// Exact geometric predicates on doubles (adaptive-precision expansion
// arithmetic after Shewchuk, "Adaptive Precision Floating-Point Arithmetic and
// Fast Robust Geometric Predicates", 1997). The sign of every result is exact
// for finite inputs whose magnitudes stay within the documented range; the
// magnitude is an approximation of the determinant.
#pragma once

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

// > 0 when d lies below the plane through a, b, c, where "below" means a, b, c
// appear counter-clockwise seen from above; 0 when coplanar.
double orient3d(const double* a, const double* b, const double* c, const double* d);

// > 0 when e lies inside the sphere through a, b, c, d (with orient3d(a, b, c, d) > 0).
double insphere(const double* a, const double* b, const double* c, const double* d,
                const double* e);

}  // namespace tessara::predicates
