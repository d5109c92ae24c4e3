// Multiplicity of every face of a tetrahedral store, as a flat open-addressing
// table: boundary recovery asks "is this face in the mesh" far more often than
// it edits the mesh, and a node per face (the usual hash map) cost more than
// the store itself and fragmented the heap at its peak. A cell is 16 bytes
// (three 32-bit vertex indices, sorted, and a 32-bit count) and the table is
// sized for a load of about 0.7 over the faces present at the start, which is
// two per live slot in a closed store (ghosts included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/hash.hpp"
#include "core/types.hpp"
#include "core/volume/keys.hpp"

namespace tessara::volume {

class FaceCensus {
public:
    explicit FaceCensus(std::size_t expected_faces) { cells_.assign(capacity_for(expected_faces), Cell{}); }

    void add(const FaceKey& k, int delta) {
        const Cell key = encode(k);
        if (used_ + 1 > cells_.size() / 10 * 8) rebuild();
        Cell& c = cells_[probe(key)];
        if (c.a == EMPTY) {
            c.a = key.a, c.b = key.b, c.c = key.c;
            ++used_;
        }
        c.count += delta;
    }
    bool has(const FaceKey& k) const {
        const Cell key = encode(k);
        const Cell& c = cells_[probe(key)];
        return c.a != EMPTY && c.count > 0;
    }
    std::size_t capacity() const { return cells_.size(); }

private:
    static constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();
    struct Cell {
        std::uint32_t a = EMPTY, b = EMPTY, c = EMPTY;
        std::int32_t count = 0;
    };

    static std::size_t capacity_for(std::size_t faces) { return faces + faces * 3 / 7 + 16; }

    // The infinite vertex sorts last and maps to the top value; a sorted key
    // holds it at most once, so a cell whose first index is the top is free.
    static std::uint32_t narrow(std::size_t v) {
        if (v == NONE) return EMPTY;
        if (v >= EMPTY) throw std::length_error("face census: vertex index exceeds 32 bits");
        return static_cast<std::uint32_t>(v);
    }
    static Cell encode(const FaceKey& k) { return Cell{narrow(k[0]), narrow(k[1]), narrow(k[2]), 0}; }

    std::size_t probe(const Cell& key) const {
        const std::uint64_t h = mix64((std::uint64_t(key.a) << 32 | key.b) ^ mix64(key.c));
        const std::size_t n = cells_.size();
        std::size_t i = static_cast<std::size_t>((static_cast<unsigned __int128>(h) * n) >> 64);
        for (;;) {
            const Cell& c = cells_[i];
            if (c.a == EMPTY || (c.a == key.a && c.b == key.b && c.c == key.c)) return i;
            if (++i == n) i = 0;
        }
    }

    // Faces whose count fell to zero are dropped; the rest move into a table
    // sized for them anew.
    void rebuild() {
        std::size_t live = 0;
        for (const Cell& c : cells_) live += c.a != EMPTY && c.count != 0;
        std::vector<Cell> old(capacity_for(live + live / 2), Cell{});
        old.swap(cells_);
        used_ = 0;
        for (const Cell& c : old) {
            if (c.a == EMPTY || c.count == 0) continue;
            cells_[probe(c)] = c;
            ++used_;
        }
    }

    std::vector<Cell> cells_;
    std::size_t used_ = 0;  // cells taken, zero counts included
};

}  // namespace tessara::volume
