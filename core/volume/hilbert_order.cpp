/*
 * Orders points along a 3-D Hilbert curve. spatial_order needs a non-empty ids: it scales the
 * bounding box's longest side onto 2^21 - 1 cells, quantises each point and keys it with
 * hilbert_index, which transforms the three coordinates in place and interleaves them through
 * spread3. Keys are radix sorted, runs of equal keys are sorted by coordinates and id, and each
 * run of identical points yields at most one id.
 */
#include "core/volume/hilbert_order.hpp"

#include <algorithm>
#include <cmath>

namespace tessara::volume {

namespace {

// Spreads the low 21 bits of x to every third bit.
std::uint64_t spread3(std::uint64_t x) {
    // Only 21 bits survive, so the three spread values, shifted by 2, 1 and 0, interleave into 63
    // bits without overlap.
    x &= 0x1fffff;
    x = (x | x << 32) & 0x1f00000000ffffULL;
    x = (x | x << 16) & 0x1f0000ff0000ffULL;
    x = (x | x << 8) & 0x100f00f00f00f00fULL;
    x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
    x = (x | x << 2) & 0x1249249249249249ULL;
    return x;
}

}  // namespace

std::uint64_t hilbert_index(std::uint32_t x, std::uint32_t y, std::uint32_t z, int bits) {
    // Branch-free form: the bits steering each step are as good as random.
    std::uint32_t X[3] = {x, y, z};
    // The loops walk from bit bits-1 down to bit 1; with bits = 1 they do nothing.
    const std::uint32_t top = 1u << (bits - 1);
    for (std::uint32_t q = top; q > 1; q >>= 1) {
        const std::uint32_t p = q - 1;
        for (int i = 0; i < 3; ++i) {
            // set is all ones when bit q of X[i] is 1, else zero, so both cases run as masks:
            // inversion applies only when set, and the swap mask t is zero when set (and always
            // zero for i = 0).
            const std::uint32_t set = 0u - static_cast<std::uint32_t>((X[i] & q) != 0);
            X[0] ^= p & set;  // invert
            const std::uint32_t t = (X[0] ^ X[i]) & p & ~set;  // or exchange
            X[0] ^= t;
            X[i] ^= t;
        }
    }
    // Each axis is xored with the one before it, a Gray-code step across the axes.
    X[1] ^= X[0];
    X[2] ^= X[1];
    std::uint32_t t = 0;
    // t gathers the low-bit mask of each set bit of X[2] from the top down; it is then applied to
    // all three axes.
    for (std::uint32_t q = top; q > 1; q >>= 1) t ^= (q - 1) & (0u - static_cast<std::uint32_t>((X[2] & q) != 0));
    for (int i = 0; i < 3; ++i) X[i] ^= t;
    // X[0] takes the highest bit of each triple, so it is the most significant axis.
    return spread3(X[0]) << 2 | spread3(X[1]) << 1 | spread3(X[2]);
}

std::vector<std::size_t> spatial_order(const std::vector<Vec3>& pts, const std::vector<std::size_t>& ids,
                                       const std::array<std::size_t, 4>& init) {
    Vec3 lo = pts[ids[0]], hi = lo;
    for (std::size_t i : ids) {
        const Vec3& q = pts[i];
        lo = {std::min(lo.x, q.x), std::min(lo.y, q.y), std::min(lo.z, q.z)};
        hi = {std::max(hi.x, q.x), std::max(hi.y, q.y), std::max(hi.z, q.z)};
    }
    constexpr int bits = 21;
    const double cells = static_cast<double>((1u << bits) - 1);
    const double ext = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
    // A zero or non-finite extent makes every key 0, leaving the order to the coordinate sort.
    // Example: extent 4 gives scale (2^21 - 1) / 4.
    const double scale = ext > 0 && std::isfinite(ext) ? cells / ext : 0.0;
    auto q = [&](double v, double l) {
        const double f = (v - l) * scale;
        // The clamp keeps values pushed below 0 or above cells by rounding inside the cell range
        // before the conversion.
        return static_cast<std::uint32_t>(std::clamp(f, 0.0, cells));
    };
    struct Item {
        std::uint64_t key;
        std::size_t id;
    };
    std::vector<Item> items;
    items.reserve(ids.size());
    for (std::size_t i : ids) {
        const Vec3& p = pts[i];
        items.push_back({hilbert_index(q(p.x, lo.x), q(p.y, lo.y), q(p.z, lo.z), bits), i});
    }
    // Least-significant-digit radix sort on the keys (stable, so ids stay
    // ascending within a key), then coordinates inside runs of equal keys:
    // equal points have equal keys, and this makes copies adjacent.
    {
        std::vector<Item> tmp(items.size());
        constexpr int DIGIT = 11;
        constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT;
        std::vector<std::size_t> count(BUCKETS);
        // Six passes of 11 bits (shifts 0 to 55) cover the 63-bit key.
        for (int shift = 0; shift < 3 * bits; shift += DIGIT) {
            std::fill(count.begin(), count.end(), 0);
            for (const Item& it : items) ++count[(it.key >> shift) & (BUCKETS - 1)];
            // When every key has the same digit, the pass would not change the order, so it is
            // skipped; an empty list also skips.
            if (count[items.empty() ? 0 : (items[0].key >> shift) & (BUCKETS - 1)] == items.size()) continue;
            std::size_t sum = 0;
            for (std::size_t& c : count) {
                const std::size_t here = c;
                c = sum;
                sum += here;
            }
            // Items are scattered in input order, which keeps the sort stable.
            for (const Item& it : items) tmp[count[(it.key >> shift) & (BUCKETS - 1)]++] = it;
            items.swap(tmp);
        }
    }
    for (std::size_t s = 0; s < items.size();) {
        std::size_t e = s + 1;
        while (e < items.size() && items[e].key == items[s].key) ++e;
        if (e - s > 1) {
            std::sort(items.begin() + s, items.begin() + e, [&](const Item& a, const Item& b) {
                const Vec3 &p = pts[a.id], &r = pts[b.id];
                if (p.x != r.x) return p.x < r.x;
                if (p.y != r.y) return p.y < r.y;
                if (p.z != r.z) return p.z < r.z;
                return a.id < b.id;
            });
        }
        s = e;
    }
    auto is_init = [&](std::size_t i) { return i == init[0] || i == init[1] || i == init[2] || i == init[3]; };
    std::vector<std::size_t> order;
    order.reserve(items.size());
    for (std::size_t s = 0; s < items.size();) {
        std::size_t e = s + 1;
        while (e < items.size() && pts[items[e].id] == pts[items[s].id]) ++e;
        bool has_init = false;
        for (std::size_t k = s; k < e; ++k) has_init = has_init || is_init(items[k].id);
        // The kept copy is the lowest id; if any copy is an initial vertex, the whole run is
        // dropped.
        if (!has_init) order.push_back(items[s].id);
        s = e;
    }
    return order;
}

}  // namespace tessara::volume
