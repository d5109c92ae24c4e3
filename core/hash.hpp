// Integer hashing shared by the flat hash maps of the surface and volume code.
#pragma once

#include <cstdint>

namespace tessara {

// splitmix64 finaliser: cheap and mixes all input bits into the low ones
// that a power-of-two slot mask keeps.
inline std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace tessara
