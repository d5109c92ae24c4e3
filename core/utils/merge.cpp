#include "core/utils/merge.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/utils/flat_hash.hpp"
#include "core/utils/index_error.hpp"

namespace tessara::utils {

namespace {

using detail::FlatMap;
using detail::Key3;

// Scaled coordinate truncated toward zero with saturation (NaN -> 0), then
// one cell lower for negative coordinates. Arithmetic wraps in unsigned so
// saturated cells and their neighbours never overflow.
std::uint64_t cell_coord(double x, double inv_cell) {
    const double s = x * inv_cell;
    std::int64_t t = 0;
    if (std::isnan(s)) {
        t = 0;
    } else if (s >= 9223372036854775808.0) {
        t = std::numeric_limits<std::int64_t>::max();
    } else if (s < -9223372036854775808.0) {
        t = std::numeric_limits<std::int64_t>::min();
    } else {
        t = static_cast<std::int64_t>(s);
    }
    std::uint64_t u = static_cast<std::uint64_t>(t);
    if (!(x >= 0.0)) u -= 1;
    return u;
}

double squared_distance(const Vec3& p, const Vec3& q) {
    const double dx = p.x - q.x;
    const double dy = p.y - q.y;
    const double dz = p.z - q.z;
    return dx * dx + dy * dy + dz * dz;
}

// Hash grid whose cells hold index lists in insertion order (linked through
// `next`, head and tail kept per cell).
class CellGrid {
public:
    CellGrid(double cell_size, std::size_t expected)
        : inv_(cell_size > 0.0 ? 1.0 / cell_size : 1.0), cells_(expected), next_() {
        next_.reserve(expected);
        std::size_t bits = 1024;
        while (bits < expected * 8) bits <<= 1;
        occupied_.assign(bits / 64, 0);
        bit_mask_ = bits - 1;
    }

    // Search radius `tol` in cell units; 1 (search all 27 cells) when the
    // radius is not a proper positive fraction of the cell.
    double reach(double tol) const {
        const double r = tol * inv_;
        return tol > 0.0 && r <= 0.5 ? r : 1.0;
    }

    Key3 key(const Vec3& p) const {
        return {cell_coord(p.x, inv_), cell_coord(p.y, inv_), cell_coord(p.z, inv_)};
    }

    // Appends `id` (ids must be inserted as 0, 1, 2, ...).
    void insert(const Key3& k, std::size_t id) {
        const std::uint64_t b = filter_bit(k);
        occupied_[b >> 6] |= std::uint64_t{1} << (b & 63);
        next_.push_back(NONE);
        auto [cell, inserted] = cells_.try_emplace(k, Cell{id, id});
        if (!inserted) {
            next_[cell->tail] = id;
            cell->tail = id;
        }
    }

    // Calls f(id) over the 27 cells around k (dx outermost, dz innermost),
    // each in insertion order, until f returns true. With `reach` (the
    // search radius in cell units) below one half, neighbour cells on the
    // far side of p's half-cell cannot hold a point within reach, so they
    // are skipped; the cells visited keep their order, so the first hit is
    // the same as with all 27.
    template <class F>
    bool visit(const Vec3& p, const Key3& k, double reach, F&& f) const {
        bool lo[3], hi[3];
        const double c[3] = {p.x, p.y, p.z};
        const std::uint64_t kc[3] = {k.a, k.b, k.c};
        for (int a = 0; a < 3; ++a) {
            lo[a] = hi[a] = true;
            const double s = c[a] * inv_;
            // Scaled coordinates below 1e9 carry rounding far below the
            // 1e-4 margin; beyond that, or for NaN, search everything.
            if (reach <= 0.5 && std::fabs(s) < 1e9) {
                const double t = s - static_cast<double>(static_cast<std::int64_t>(kc[a]));
                lo[a] = t < reach + 1e-4;
                hi[a] = t > 1.0 - reach - 1e-4;
            }
        }
        static constexpr std::uint64_t steps[3] = {~std::uint64_t{0}, 0, 1};
        for (int i = 0; i < 3; ++i) {
            if ((i == 0 && !lo[0]) || (i == 2 && !hi[0])) continue;
            for (int j = 0; j < 3; ++j) {
                if ((j == 0 && !lo[1]) || (j == 2 && !hi[1])) continue;
                for (int l = 0; l < 3; ++l) {
                    if ((l == 0 && !lo[2]) || (l == 2 && !hi[2])) continue;
                    const Key3 nk{k.a + steps[i], k.b + steps[j], k.c + steps[l]};
                    const std::uint64_t b = filter_bit(nk);
                    if (!(occupied_[b >> 6] >> (b & 63) & 1)) continue;
                    const Cell* cell = cells_.find(nk);
                    if (!cell) continue;
                    for (std::size_t id = cell->head; id != NONE; id = next_[id]) {
                        if (f(id)) return true;
                    }
                }
            }
        }
        return false;
    }

private:
    struct Cell {
        std::size_t head;
        std::size_t tail;
    };
    // One bit per hashed cell, 8 bits per expected cell: most neighbour
    // cells are empty, and this small bitmap answers that without touching
    // the (much larger) hash table.
    std::uint64_t filter_bit(const Key3& k) const { return mix64(k.a * 3 + k.b * 5 + k.c * 7) & bit_mask_; }

    double inv_;
    FlatMap<Key3, Cell> cells_;
    std::vector<std::size_t> next_;
    std::vector<std::uint64_t> occupied_;
    std::uint64_t bit_mask_ = 0;
};

// Grid merge over all vertices; `face` (optional) forbids welding within a
// face.
MergeResult grid_merge(const std::vector<Vec3>& v, std::optional<double> tol_in,
                       const std::vector<std::size_t>* face) {
    MergeResult out;
    const std::size_t n = v.size();
    if (n == 0) return out;
    const double tol = tol_in ? *tol_in : default_merge_tolerance(v);
    const double tol2 = tol * tol;

    // Grid ids are representative numbers; rep_vertex maps them back.
    CellGrid grid(2.0 * tol, n);
    const double reach = grid.reach(tol);
    std::vector<std::size_t> rep_vertex;
    std::vector<std::size_t> parent(n);
    for (std::size_t j = 0; j < n; ++j) {
        const Vec3& p = v[j];
        const Key3 k = grid.key(p);
        std::size_t found = NONE;
        grid.visit(p, k, reach, [&](std::size_t id) {
            const std::size_t r = rep_vertex[id];
            if (face && (*face)[r] == (*face)[j]) return false;
            if (!(squared_distance(v[r], p) < tol2)) return false;
            found = r;
            return true;
        });
        if (found != NONE) {
            parent[j] = found;
        } else {
            parent[j] = j;
            grid.insert(k, rep_vertex.size());
            rep_vertex.push_back(j);
        }
    }

    // Representatives precede their members, so one forward walk numbers
    // them in ascending input order.
    std::vector<std::size_t> new_index(n, NONE);
    out.vertices.reserve(rep_vertex.size());
    out.remap.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t r = parent[k];
        if (new_index[r] == NONE) {
            new_index[r] = out.vertices.size();
            out.vertices.push_back(v[r]);
        }
        out.remap[k] = new_index[r];
    }
    return out;
}

}  // namespace

double bbox_diagonal(const std::vector<Vec3>& vertices) {
    if (vertices.empty()) return 0.0;
    const double big = std::numeric_limits<double>::max();
    double lo[3] = {big, big, big};
    double hi[3] = {-big, -big, -big};
    for (const Vec3& p : vertices) {
        const double c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            if (c[a] < lo[a]) lo[a] = c[a];
            if (c[a] > hi[a]) hi[a] = c[a];
        }
    }
    const double dx = hi[0] - lo[0];
    const double dy = hi[1] - lo[1];
    const double dz = hi[2] - lo[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double default_merge_tolerance(const std::vector<Vec3>& vertices) {
    return std::fmax(bbox_diagonal(vertices) * 1e-8, 1e-10);
}

MergeResult merge_vertices_with_remap(const std::vector<Vec3>& vertices,
                                      std::optional<double> tol) {
    return grid_merge(vertices, tol, nullptr);
}

SurfaceMesh merge_vertices(const std::vector<Vec3>& vertices, const std::vector<Tri>& triangles,
                           std::optional<double> tol) {
    check_triangle_indices(triangles, vertices.size(), "vertices");
    MergeResult merged = merge_vertices_with_remap(vertices, tol);
    SurfaceMesh out;
    out.triangles = remap_tris(triangles, merged.remap, false, false);
    out.vertices = std::move(merged.vertices);
    return out;
}

MergeResult merge_vertices_between_faces(
    const std::vector<Vec3>& vertices,
    const std::vector<std::pair<std::size_t, std::size_t>>& face_ranges,
    std::optional<double> tol) {
    const std::size_t n = vertices.size();
    std::vector<std::size_t> face(n, std::numeric_limits<std::size_t>::max());
    for (std::size_t f = 0; f < face_ranges.size(); ++f) {
        const auto [start, end] = face_ranges[f];
        if (start >= end || start >= n) continue;
        const std::size_t stop = end < n ? end : n;
        for (std::size_t i = start; i < stop; ++i) face[i] = f;
    }
    return grid_merge(vertices, tol, &face);
}

MergeResult merge_boundary_only_3d(const std::vector<Vec3>& vertices, std::size_t n_boundary) {
    MergeResult out;
    const std::size_t n = vertices.size();
    if (n == 0) return out;
    if (n_boundary <= 1) {
        out.vertices = vertices;
        out.remap.resize(n);
        for (std::size_t i = 0; i < n; ++i) out.remap[i] = i;
        return out;
    }
    const std::size_t m = n_boundary < n ? n_boundary : n;
    const double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf};
    double hi[3] = {-inf, -inf, -inf};
    for (std::size_t i = 0; i < m; ++i) {
        const double c[3] = {vertices[i].x, vertices[i].y, vertices[i].z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::fmin(lo[a], c[a]);
            hi[a] = std::fmax(hi[a], c[a]);
        }
    }
    double extent = 0.0;
    for (int a = 0; a < 3; ++a) extent = std::fmax(extent, hi[a] - lo[a]);
    const double tol = extent * 1e-6;
    const double tol2 = tol * tol;

    // The first (lowest-index) survivor within tol wins. Survivors within
    // tol lie in the 27 cells of side 2 * tol around the vertex, so the
    // minimum over those cells equals the first hit of a linear scan.
    CellGrid grid(2.0 * tol, m);
    const double reach = grid.reach(tol);
    out.remap.resize(n);
    out.vertices.reserve(n);
    for (std::size_t j = 0; j < m; ++j) {
        const Vec3& p = vertices[j];
        const Key3 k = grid.key(p);
        std::size_t best = NONE;
        if (tol2 > 0.0) {
            grid.visit(p, k, reach, [&](std::size_t id) {
                if (id >= best) return false;
                if (squared_distance(out.vertices[id], p) < tol2) best = id;
                return false;
            });
        }
        if (best != NONE) {
            out.remap[j] = best;
        } else {
            out.remap[j] = out.vertices.size();
            grid.insert(k, out.vertices.size());
            out.vertices.push_back(p);
        }
    }
    for (std::size_t i = m; i < n; ++i) {
        out.remap[i] = out.vertices.size();
        out.vertices.push_back(vertices[i]);
    }
    return out;
}

std::vector<Tri> remap_tris(const std::vector<Tri>& triangles,
                            const std::vector<std::size_t>& remap, bool dedup, bool flip) {
    std::vector<Tri> out;
    out.reserve(triangles.size());
    detail::FlatSet<Key3> seen(dedup ? triangles.size() : 0);
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        const Tri& tri = triangles[t];
        for (std::size_t idx : tri) {
            if (idx >= remap.size()) throw_index_error(t, idx, remap.size(), "remap entries");
        }
        const std::size_t a = remap[tri[0]];
        const std::size_t b = remap[tri[1]];
        const std::size_t c = remap[tri[2]];
        if (a == b || b == c || a == c) continue;
        if (dedup && !seen.insert(detail::tri_key(a, b, c))) continue;
        out.push_back(flip ? Tri{a, c, b} : Tri{a, b, c});
    }
    return out;
}

}  // namespace tessara::utils
