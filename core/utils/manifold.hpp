// One-call topology repair: drop duplicate triangles, thin every edge
// carried by more than two triangles to its two largest, refill the holes
// this leaves (fan filling), repeat until nothing is removed or five rounds
// have run, then bridge three-sided gaps. Vertices are never touched.
// Limits: keeping the two largest triangles is a heuristic and may keep
// the wrong sheet; holes of four or more edges are only refilled in rounds
// that removed something.
#pragma once

#include <vector>

#include "core/types.hpp"

namespace tessara::utils {

// Returns the repaired triangle list. Out-of-range indices survive the
// filters (area 0) but throw IndexError if the final bridging step needs
// their position.
std::vector<Tri> cleanup_non_manifold(const std::vector<Vec3>& vertices,
                                      const std::vector<Tri>& triangles);

}  // namespace tessara::utils
