// Independent exact reference for the predicate tests: every finite double is
// m * 2^e with an integer m, so a set of doubles becomes a set of integers on
// a common binary grid, and a determinant over them is evaluated with a small
// arbitrary-precision integer type. Slow and simple on purpose.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tessara::test {

struct BigInt {
    int sign = 0;                     // -1, 0 or +1
    std::vector<std::uint32_t> mag;   // little-endian limbs; empty iff sign == 0
};

namespace detail {

inline void trim(std::vector<std::uint32_t>& m) {
    while (!m.empty() && m.back() == 0) m.pop_back();
}

inline int cmp_mag(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

inline std::vector<std::uint32_t> add_mag(const std::vector<std::uint32_t>& a,
                                          const std::vector<std::uint32_t>& b) {
    std::vector<std::uint32_t> r(std::max(a.size(), b.size()) + 1, 0);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const std::uint64_t s = carry + (i < a.size() ? a[i] : 0u) + (i < b.size() ? b[i] : 0u);
        r[i] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
    }
    trim(r);
    return r;
}

// |a| - |b| for |a| >= |b|.
inline std::vector<std::uint32_t> sub_mag(const std::vector<std::uint32_t>& a,
                                          const std::vector<std::uint32_t>& b) {
    std::vector<std::uint32_t> r(a.size(), 0);
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::int64_t d = static_cast<std::int64_t>(a[i]) - (i < b.size() ? b[i] : 0u) - borrow;
        borrow = d < 0 ? 1 : 0;
        if (d < 0) d += (std::int64_t{1} << 32);
        r[i] = static_cast<std::uint32_t>(d);
    }
    trim(r);
    return r;
}

}  // namespace detail

inline BigInt operator+(const BigInt& a, const BigInt& b) {
    if (a.sign == 0) return b;
    if (b.sign == 0) return a;
    if (a.sign == b.sign) return {a.sign, detail::add_mag(a.mag, b.mag)};
    const int c = detail::cmp_mag(a.mag, b.mag);
    if (c == 0) return {};
    if (c > 0) return {a.sign, detail::sub_mag(a.mag, b.mag)};
    return {b.sign, detail::sub_mag(b.mag, a.mag)};
}

inline BigInt operator-(const BigInt& a) { return {-a.sign, a.mag}; }
inline BigInt operator-(const BigInt& a, const BigInt& b) { return a + (-b); }

inline BigInt operator*(const BigInt& a, const BigInt& b) {
    if (a.sign == 0 || b.sign == 0) return {};
    std::vector<std::uint64_t> acc(a.mag.size() + b.mag.size() + 1, 0);
    for (std::size_t i = 0; i < a.mag.size(); ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < b.mag.size(); ++j) {
            const std::uint64_t t = acc[i + j] + static_cast<std::uint64_t>(a.mag[i]) * b.mag[j] + carry;
            acc[i + j] = t & 0xffffffffu;
            carry = t >> 32;
        }
        std::size_t k = i + b.mag.size();
        while (carry != 0) {
            const std::uint64_t t = acc[k] + carry;
            acc[k++] = t & 0xffffffffu;
            carry = t >> 32;
        }
    }
    BigInt r{a.sign * b.sign, std::vector<std::uint32_t>(acc.begin(), acc.end())};
    detail::trim(r.mag);
    return r;
}

// The doubles xs as integers on their common binary grid (all scaled by the
// same power of two, which no determinant sign depends on).
inline std::vector<BigInt> on_common_grid(const std::vector<double>& xs) {
    int emin = INT_MAX;
    for (double x : xs) {
        if (x != 0.0) {
            int e;
            std::frexp(x, &e);
            emin = std::min(emin, e - 53);
        }
    }
    std::vector<BigInt> out;
    for (double x : xs) {
        if (x == 0.0) {
            out.push_back({});
            continue;
        }
        int e;
        const double f = std::frexp(std::fabs(x), &e);
        std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(f, 53));
        const int shift = (e - 53) - emin;
        BigInt b{x < 0 ? -1 : 1, {}};
        const int limbs = shift / 32, bits = shift % 32;
        b.mag.assign(static_cast<std::size_t>(limbs), 0);
        // m < 2^53, shifted by < 32 bits: fits in three limbs.
        const unsigned __int128 v = static_cast<unsigned __int128>(m) << bits;
        for (int k = 0; k < 3; ++k) b.mag.push_back(static_cast<std::uint32_t>(v >> (32 * k)));
        detail::trim(b.mag);
        out.push_back(b);
    }
    return out;
}

// Determinant by cofactor expansion along the first row.
inline BigInt determinant(const std::vector<std::vector<BigInt>>& m) {
    const std::size_t n = m.size();
    if (n == 1) return m[0][0];
    BigInt det;
    for (std::size_t col = 0; col < n; ++col) {
        std::vector<std::vector<BigInt>> minor;
        for (std::size_t r = 1; r < n; ++r) {
            std::vector<BigInt> row;
            for (std::size_t c = 0; c < n; ++c) {
                if (c != col) row.push_back(m[r][c]);
            }
            minor.push_back(row);
        }
        const BigInt term = m[0][col] * determinant(minor);
        det = col % 2 == 0 ? det + term : det - term;
    }
    return det;
}

using Pt = std::array<double, 3>;

// Sign of det(rows p_i - p_last) over the first `dim` coordinates, with the
// squared length appended as a last column when `lifted`. This is the
// definition each predicate's sign must match.
inline int exact_sign(const std::vector<Pt>& pts, int dim, bool lifted) {
    std::vector<double> flat;
    for (const Pt& p : pts) {
        for (int k = 0; k < dim; ++k) flat.push_back(p[static_cast<std::size_t>(k)]);
    }
    const std::vector<BigInt> v = on_common_grid(flat);
    const std::size_t n = pts.size() - 1;
    const std::size_t last = n * static_cast<std::size_t>(dim);
    std::vector<std::vector<BigInt>> m;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<BigInt> row;
        BigInt lift;
        for (std::size_t k = 0; k < static_cast<std::size_t>(dim); ++k) {
            const BigInt d = v[i * static_cast<std::size_t>(dim) + k] - v[last + k];
            row.push_back(d);
            lift = lift + d * d;
        }
        if (lifted) row.push_back(lift);
        m.push_back(row);
    }
    return determinant(m).sign;
}

inline int ref_orient2d(const Pt& a, const Pt& b, const Pt& c) {
    return exact_sign({a, b, c}, 2, false);
}
inline int ref_incircle(const Pt& a, const Pt& b, const Pt& c, const Pt& d) {
    return exact_sign({a, b, c, d}, 2, true);
}
inline int ref_orient3d(const Pt& a, const Pt& b, const Pt& c, const Pt& d) {
    return exact_sign({a, b, c, d}, 3, false);
}
inline int ref_insphere(const Pt& a, const Pt& b, const Pt& c, const Pt& d, const Pt& e) {
    return exact_sign({a, b, c, d, e}, 3, true);
}

}  // namespace tessara::test
