// Insertion order along a 3-D Hilbert curve (Skilling, "Programming the
// Hilbert curve", 2004): nearby points are inserted one after another, so
// each walk is short and the store is read with locality.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/types.hpp"

namespace tessara::volume {

// Index along the curve of a point quantised to 2^bits cells per axis
// (bits <= 21).
std::uint64_t hilbert_index(std::uint32_t x, std::uint32_t y, std::uint32_t z, int bits);

// `ids` (finite points, ascending) minus the initial four `init`, along the
// curve. Exact copies are dropped except the one the given order would
// insert: an initial vertex if one of the copies is, else the lowest index.
std::vector<std::size_t> spatial_order(const std::vector<Vec3>& pts, const std::vector<std::size_t>& ids,
                                       const std::array<std::size_t, 4>& init);

}  // namespace tessara::volume
