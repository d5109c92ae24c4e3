// Open-addressing hash map for the surface tools' edge, triangle and cell
// keys: linear probing over a power-of-two slot table that holds indices
// into a dense entry vector, so lookups touch two flat arrays and iteration
// runs in insertion order (deterministic, unlike node-based maps).
// Limits: no erase; at most 2^32 - 2 entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/hash.hpp"

namespace tessara::utils::detail {

// Undirected edge (smaller index, larger index).
struct EdgeKey {
    std::size_t a = 0;
    std::size_t b = 0;
    friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

inline EdgeKey edge_key(std::size_t x, std::size_t y) {
    return x < y ? EdgeKey{x, y} : EdgeKey{y, x};
}

// Three unsigned values: sorted triangle keys and (wrapped) grid cells.
struct Key3 {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    friend bool operator==(const Key3&, const Key3&) = default;
};

struct KeyHash {
    std::uint64_t operator()(const EdgeKey& k) const { return mix64(k.a ^ mix64(k.b)); }
    std::uint64_t operator()(const Key3& k) const { return mix64(k.a ^ mix64(k.b ^ mix64(k.c))); }
    std::uint64_t operator()(std::uint64_t k) const { return mix64(k); }
};

template <class K, class V, class H = KeyHash>
class FlatMap {
public:
    using Entry = std::pair<K, V>;

    explicit FlatMap(std::size_t expected = 0) { reserve(expected); }

    void reserve(std::size_t expected) {
        std::size_t want = 16;
        while (want < expected * 2 + 2) want <<= 1;
        entries_.reserve(expected);
        if (want > slots_.size()) rehash(want);
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    V* find(const K& key) {
        const std::uint32_t idx = slots_[probe(key)];
        return idx == kEmpty ? nullptr : &entries_[idx].second;
    }
    const V* find(const K& key) const { return const_cast<FlatMap*>(this)->find(key); }
    bool contains(const K& key) const { return find(key) != nullptr; }

    // Inserts (key, value) unless key is present; returns the stored value
    // and whether it was inserted.
    std::pair<V*, bool> try_emplace(const K& key, V value) {
        std::size_t s = probe(key);
        if (slots_[s] != kEmpty) return {&entries_[slots_[s]].second, false};
        if ((entries_.size() + 1) * 2 > slots_.size()) {
            rehash(slots_.size() * 2);
            s = probe(key);
        }
        slots_[s] = static_cast<std::uint32_t>(entries_.size());
        entries_.emplace_back(key, std::move(value));
        return {&entries_.back().second, true};
    }

    // Entries in insertion order.
    std::vector<Entry>& entries() { return entries_; }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

    std::size_t probe(const K& key) const {
        std::size_t s = static_cast<std::size_t>(H{}(key)) & mask_;
        while (slots_[s] != kEmpty && !(entries_[slots_[s]].first == key)) s = (s + 1) & mask_;
        return s;
    }

    void rehash(std::size_t count) {
        slots_.assign(count, kEmpty);
        mask_ = count - 1;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            std::size_t s = static_cast<std::size_t>(H{}(entries_[i].first)) & mask_;
            while (slots_[s] != kEmpty) s = (s + 1) & mask_;
            slots_[s] = static_cast<std::uint32_t>(i);
        }
    }

    std::vector<std::uint32_t> slots_;
    std::size_t mask_ = 0;
    std::vector<Entry> entries_;
};

// Set of keys, insertion-ordered.
template <class K, class H = KeyHash>
class FlatSet {
public:
    explicit FlatSet(std::size_t expected = 0) : map_(expected) {}
    // True when the key was not there before.
    bool insert(const K& key) { return map_.try_emplace(key, Unit{}).second; }
    bool contains(const K& key) const { return map_.contains(key); }
    std::size_t size() const { return map_.size(); }

private:
    struct Unit {};
    FlatMap<K, Unit, H> map_;
};

inline Key3 tri_key(std::size_t a, std::size_t b, std::size_t c) {
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    return {a, b, c};
}

}  // namespace tessara::utils::detail
