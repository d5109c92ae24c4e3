// Sorted vertex-index keys of faces and tetrahedra, and their hashes, shared
// by the volume mesher's face maps.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/hash.hpp"

namespace tessara::volume {

using FaceKey = std::array<std::size_t, 3>;
using TetKey = std::array<std::size_t, 4>;

inline FaceKey face_key(std::size_t a, std::size_t b, std::size_t c) {
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    return {a, b, c};
}

inline TetKey tet_key(std::array<std::size_t, 4> v) {
    std::sort(v.begin(), v.end());
    return v;
}

struct KeyHash {
    std::size_t operator()(const FaceKey& k) const {
        return static_cast<std::size_t>(mix64(k[0] ^ mix64(k[1] ^ mix64(k[2]))));
    }
    std::size_t operator()(const TetKey& k) const {
        return static_cast<std::size_t>(mix64(k[0] ^ mix64(k[1] ^ mix64(k[2] ^ mix64(k[3])))));
    }
};

}  // namespace tessara::volume
