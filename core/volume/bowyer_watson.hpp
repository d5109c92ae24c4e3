// Bowyer-Watson point insertion (Bowyer 1981, Watson 1981), the kernel of
// the Delaunay construction: a compact store of cells, point location by a
// remembering walk, cavity search and re-linking, tie-breaking by symbolic
// perturbation. Internal to the volume mesher; Delaunay3D drives it.
// The cavity must be strictly star-shaped from the new point. The test is the
// exact sign: an absolute threshold on the raw determinant would depend on
// the model's units, trim cavities of valid slivers (leaving non-Delaunay
// tetrahedra) and, at small scales, drop points altogether.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/predicates/predicates.hpp"
#include "core/volume/delaunay3d.hpp"

namespace tessara::volume::bowyer_watson {

// The builder works on a compact copy of the store: 32-bit vertex indices
// and neighbour links that name the face on the far side too (tet * 4 +
// slot), so a cavity can be re-linked without searching faces. The result is
// written back into the store's records once at the end.
constexpr std::uint32_t INF = 0xffffffffu;   // vertex at infinity
constexpr std::uint32_t DEAD = 0xfffffffeu;  // v[0] of a free slot

struct Cell {
    std::uint32_t v[4];
    std::uint32_t n[4];  // neighbour tet * 4 + its slot facing back
};

// The builder's limit: links pack a slot number into the low two bits.
constexpr std::size_t MAX_KERNEL_TETS = std::size_t{1} << 30;

inline double o3(const double* a, const double* b, const double* c, const double* d) {
    return -predicates::orient3d(a, b, c, d);
}
inline double ins(const double* a, const double* b, const double* c, const double* d, const double* e) {
    return -predicates::insphere(a, b, c, d, e);
}

// For each slot of the new point in a new cell (0, 2 or 3): its three inner
// faces as (slot opposite, the two other vertex slots).
constexpr std::uint8_t INNER[4][3][3] = {{{1, 2, 3}, {2, 1, 3}, {3, 1, 2}},
                                         {{0, 2, 3}, {2, 0, 3}, {3, 0, 2}},
                                         {{0, 1, 3}, {1, 0, 3}, {3, 0, 1}},
                                         {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}}};

// Face k of a cell in the store's table order.
inline void cell_face(const Cell& c, int k, std::uint32_t f[3]) {
    static constexpr int FACE[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
    f[0] = c.v[FACE[k][0]];
    f[1] = c.v[FACE[k][1]];
    f[2] = c.v[FACE[k][2]];
}

// Bowyer-Watson insertion, one point at a time, in one of two modes.
//
// Given order (`rank` null): ties follow the rules of the insertion order --
// a cospherical point does not conflict, a point in a hull face's plane
// conflicts when inside the face's circumcircle -- and the cavity is trimmed
// until star-shaped.
//
// Ranked (`rank` set, any insertion order): every in-sphere tie is broken
// by raising each point's lift onto the paraboloid by an infinitesimal that
// grows with its rank (its position in the given order). The given order's
// rules are exactly this perturbation seen from the newest point, which
// always has the top rank of its tests, so both modes build the same
// tetrahedralisation: the unique Delaunay tetrahedralisation of the
// perturbed lifts. There are no ties left, and a point in the plane of a
// cavity face meets the same perturbed sphere on both of its sides, so the
// cavity is strictly star-shaped and needs no check.
class Kernel {
public:
    // `failed`: the store is inconsistent and must not be used further.
    enum class Result { inserted, skipped, failed };

    // `xyz`: three coordinates per vertex index; the five initial records
    // come from the store (vertices there are already kernel indices).
    Kernel(const double* xyz, std::size_t nverts, const std::uint64_t* rank, const std::vector<DelaunayTet>& initial)
        : P_(xyz), rank_(rank), vslots_(nverts + 1) {
        cells_.resize(initial.size());
        for (std::size_t t = 0; t < initial.size(); ++t) {
            const DelaunayTet& r = initial[t];
            Cell& c = cells_[t];
            for (int k = 0; k < 4; ++k) {
                c.v[k] = r.vertices[k] == NONE ? INF : static_cast<std::uint32_t>(r.vertices[k]);
                const std::size_t u = r.neighbors[k];
                int back = 0;
                while (back < 4 && initial[u].neighbors[back] != t) ++back;
                c.n[k] = static_cast<std::uint32_t>(u * 4 + back);
            }
        }
        mark_.assign(cells_.size(), 0);
        inf_local_ = static_cast<std::uint32_t>(nverts);
    }

    void reserve(std::size_t points) {
        cells_.reserve(points * 7 + 16);
        mark_.reserve(points * 7 + 16);
    }

    // Location hints for inputs that are not spatially sorted: the last
    // tetrahedron created in each cell of a coarse grid.
    void setup_grid(const std::vector<std::size_t>& ids) {
        if (ids.empty()) return;
        const double* q = P_ + 3 * ids[0];
        for (int a = 0; a < 3; ++a) lo_[a] = hi_[a] = q[a];
        for (std::size_t i : ids) {
            q = P_ + 3 * i;
            for (int a = 0; a < 3; ++a) {
                lo_[a] = std::min(lo_[a], q[a]);
                hi_[a] = std::max(hi_[a], q[a]);
            }
        }
        // About four points per cell: walks from a cell's hint stay short.
        const double cells = std::max(1.0, static_cast<double>(ids.size()) / 4.0);
        dim_ = static_cast<std::size_t>(std::clamp(std::cbrt(cells), 1.0, 256.0));
        for (int a = 0; a < 3; ++a) {
            const double ext = hi_[a] - lo_[a];
            inv_[a] = (ext > 0 && std::isfinite(ext)) ? static_cast<double>(dim_) / ext : 0.0;
        }
        hints_.assign(dim_ * dim_ * dim_, INF);
    }

    // Input box: gives the first-stage filters a bound that holds for any
    // points in it, so the hot tests compute the determinant alone.
    void set_extent(const double lo[3], const double hi[3]) {
        const double X = hi[0] - lo[0], Y = hi[1] - lo[1], Z = hi[2] - lo[2];
        // Over points of the box every coordinate difference is at most the
        // extent along its axis (rounding is monotone), so the filters'
        // permanents are at most 24 XYZ (X^2 + Y^2 + Z^2) for in-sphere (four
        // lifts times three products of at most 2 XY Z) and 6 XYZ for
        // orientation; the factor covers rounding in these bounds.
        constexpr double SLACK = 1.0 + 1e-12;
        double isp = predicates::detail::ISP_ERRBOUND_A * 24.0 * (X * Y * Z) * (X * X + Y * Y + Z * Z) * SLACK;
        double o3d = predicates::detail::O3D_ERRBOUND_A * 6.0 * (X * Y * Z) * SLACK;
        // A zero (flat input) or non-finite bound proves nothing.
        const double inf = std::numeric_limits<double>::infinity();
        isp_bound_ = (isp > 0 && isp < inf) ? isp : inf;
        o3d_bound_ = (o3d > 0 && o3d < inf) ? o3d : inf;
    }

    // Lattice input: every coordinate an integer multiple of 2^-k, at most
    // 2^26 of them in magnitude. Then every difference is exact, and a
    // first-stage evaluation whose permanent stays below 2^53 units works
    // on integers below 2^53 throughout (each intermediate that reaches the
    // determinant is bounded by its share of the permanent, or multiplied
    // by an exact zero), so it is exact: ties, common on lattices, are then
    // settled without the expansion arithmetic.
    // `idx`: the vertices to be inserted (all `count` vertices when null).
    void detect_lattice(const std::size_t* idx, std::size_t count) {
        int k = 0;
        double scale = 1.0, largest = 0.0;
        for (std::size_t s = 0; s < count; ++s) {
            const double* q = pt(static_cast<std::uint32_t>(idx ? idx[s] : s));
            for (int a = 0; a < 3; ++a) {
                const double v = q[a];
                while (v * scale != std::floor(v * scale)) {
                    if (++k > 20) return;
                    scale *= 2.0;
                }
                largest = std::max(largest, std::fabs(v));
            }
        }
        if (!(largest * scale <= 67108864.0)) return;  // 2^26
        lattice_o3_ = std::ldexp(1.0, 53 - 3 * k);
        lattice_isp_ = std::ldexp(1.0, 53 - 5 * k);
    }

    Result insert(std::uint32_t pi);

    // Writes the result into the store; `back` maps kernel vertex indices to
    // the store's (identity when null).
    void export_to(std::vector<DelaunayTet>& tets, std::vector<unsigned char>& dead,
                   std::vector<std::size_t>& free_list, const std::vector<std::size_t>* back) const;


private:
    const double* pt(std::uint32_t v) const { return P_ + 3 * static_cast<std::size_t>(v); }
    bool is_dead(std::uint32_t t) const { return cells_[t].v[0] == DEAD; }

    // Conflict of cell t with point pi (at p).
    bool finite_conflict(const Cell& c, const double* p, std::uint32_t pi) const {
        const double s = fast_ins(pt(c.v[0]), pt(c.v[1]), pt(c.v[2]), pt(c.v[3]), p);
        if (s != 0 || !rank_) return s > 0;
        return perturbed_inside(c.v, pi);
    }
    bool conflicts(std::uint32_t t, const double* p, std::uint32_t pi) const {
        const Cell& c = cells_[t];
        if (c.v[3] != INF) return finite_conflict(c, p, pi);
        const double o = fast_o3(pt(c.v[0]), pt(c.v[1]), pt(c.v[2]), p);
        if (o > 0) return true;
        if (o < 0) return false;
        // p in the hull face's plane: it conflicts exactly when it lies
        // strictly inside the face's circumcircle, which is where the plane
        // cuts the circumsphere of the finite tetrahedron under the face.
        const Cell& under = cells_[c.n[3] >> 2];
        if (under.v[3] == INF) return false;
        return finite_conflict(under, p, pi);
    }
    bool perturbed_inside(const std::uint32_t v[4], std::uint32_t e) const;

    std::uint32_t locate(const double* p, std::uint32_t start);
    std::uint32_t locate_by_scan(const double* p);
    void grow_cavity(std::uint32_t seed, const double* p, std::uint32_t pi);
    bool star_check(const double* p);
    void collect_boundary();
    void make_cells(std::uint32_t pi);
    template <class Join>
    std::uint32_t pair_inner_faces(Join&& join);
    std::uint32_t unpaired_owner();
    bool store_and_link();

    void next_round() {
        if (++vround_ == 0) {
            for (VertexSlot& v : vslots_) v.round = 0;
            for (EdgeSlot& e : edges_) e.round = 0;
            vround_ = 1;
        }
    }
    std::uint32_t vslot_key(std::uint32_t v) const { return v == INF ? inf_local_ : v; }
    // Small number of vertex v in this round (the vertex at infinity too).
    std::uint32_t local_id(std::uint32_t v, std::uint32_t& next) {
        VertexSlot& s = vslots_[vslot_key(v)];
        if (s.round != vround_) {
            s.round = vround_;
            s.loc = next++;
        }
        return s.loc;
    }

    std::uint32_t next_random() {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 17;
        rng_ ^= rng_ << 5;
        return rng_;
    }
    std::size_t cell_of(const double* p) const {
        auto idx = [&](int a) {
            const double f = (p[a] - lo_[a]) * inv_[a];
            if (!(f > 0)) return std::size_t{0};
            return std::min(dim_ - 1, static_cast<std::size_t>(f));
        };
        return (idx(0) * dim_ + idx(1)) * dim_ + idx(2);
    }

    const double* P_;
    const std::uint64_t* rank_;
    double isp_bound_ = std::numeric_limits<double>::infinity();
    double o3d_bound_ = std::numeric_limits<double>::infinity();
    // Permanents below which the first stage is exact on lattice input
    // (2^53 units), 0 otherwise.
    double lattice_isp_ = 0.0, lattice_o3_ = 0.0;

    // The exact predicates' first stage checked against the box-wide bound
    // and, on lattice input, settled exactly by its permanent; what neither
    // decides goes on to the exact stages.
    double fast_o3(const double* a, const double* b, const double* c, const double* d) const {
        using namespace predicates::detail;
        const double det = orient3d_first_stage<false>(a, b, c, d);
        if (det > o3d_bound_ || -det > o3d_bound_) return -det;
        double permanent;
        orient3d_first_stage<true>(a, b, c, d, &permanent);
        if (permanent < lattice_o3_) return -det;
        if (det > O3D_ERRBOUND_A * permanent || -det > O3D_ERRBOUND_A * permanent) return -det;
        return -orient3d_tail(a, b, c, d, permanent);
    }
    double fast_ins(const double* a, const double* b, const double* c, const double* d, const double* e) const {
        using namespace predicates::detail;
        const double det = insphere_first_stage<false>(a, b, c, d, e);
        if (det > isp_bound_ || -det > isp_bound_) return -det;
        double permanent;
        insphere_first_stage<true>(a, b, c, d, e, &permanent);
        if (permanent < lattice_isp_) return -det;
        if (det > ISP_ERRBOUND_A * permanent || -det > ISP_ERRBOUND_A * permanent) return -det;
        return -insphere_tail(a, b, c, d, e, permanent);
    }
    std::vector<Cell> cells_;
    std::vector<std::uint32_t> mark_;  // IN = stamp_, OUT = stamp_ + 1
    std::uint32_t stamp_ = 0;
    std::vector<std::uint32_t> free_;
    std::vector<std::uint32_t> cavity_, stack_;
    struct BFace {
        std::uint32_t owner;    // cavity cell * 4 + slot
        std::uint32_t outside;  // link across it
    };
    std::vector<BFace> faces_;
    struct NewCell {
        Cell c;
        int pslot;
    };
    std::vector<NewCell> fresh_;

    // Local numbering of the cavity boundary's vertices for the inner links.
    struct VertexSlot {
        std::uint32_t round = 0;
        std::uint32_t loc = 0;
    };
    std::vector<VertexSlot> vslots_;
    std::uint32_t vround_ = 0;
    std::uint32_t inf_local_;
    static constexpr std::uint32_t EDGE_DIM = 64;
    struct EdgeSlot {
        std::uint32_t round = 0;
        std::uint32_t link = 0;
    };
    std::vector<EdgeSlot> edges_ = std::vector<EdgeSlot>(EDGE_DIM * EDGE_DIM);
    struct EdgeRec {
        std::uint32_t a, b, link;
    };
    std::vector<EdgeRec> edge_list_;
    std::vector<std::uint32_t> fresh_ids_;

    std::uint32_t last_ = 0;
    double lo_[3] = {0, 0, 0}, hi_[3] = {0, 0, 0}, inv_[3] = {0, 0, 0};
    std::size_t dim_ = 1;
    std::vector<std::uint32_t> hints_;
    std::uint32_t rng_ = 2463534242u;
};

}  // namespace tessara::volume::bowyer_watson
