#include "core/volume/bowyer_watson.hpp"

#include "core/volume/predicates3d.hpp"

namespace tessara::volume::bowyer_watson {

using predicates3d::in_sphere;
using predicates3d::orient_3d;

std::uint32_t Kernel::locate_by_scan(const double* p) {
    for (std::uint32_t t = 0; t < cells_.size(); ++t) {
        const Cell& c = cells_[t];
        if (c.v[0] == DEAD || c.v[3] == INF) continue;
        const double *a = pt(c.v[0]), *b = pt(c.v[1]), *cc = pt(c.v[2]), *e = pt(c.v[3]);
        if (o3(p, b, cc, e) >= 0 && o3(a, p, cc, e) >= 0 && o3(a, b, p, e) >= 0 && o3(a, b, cc, p) >= 0)
            return t;
    }
    for (std::uint32_t t = 0; t < cells_.size(); ++t) {
        const Cell& c = cells_[t];
        if (c.v[0] != DEAD && c.v[3] == INF && o3(pt(c.v[0]), pt(c.v[1]), pt(c.v[2]), p) > 0) return t;
    }
    return INF;
}

// Visibility walk (remembering, with a randomised face order so it cannot
// cycle) to a tetrahedron that holds p or a ghost whose hull face p lies
// strictly beyond; falls back to a scan when it exceeds its step budget.
std::uint32_t Kernel::locate(const double* p, std::uint32_t t) {
    if (t >= cells_.size() || is_dead(t)) t = last_;
    if (t >= cells_.size() || is_dead(t)) return locate_by_scan(p);
    if (cells_[t].v[3] == INF) t = cells_[t].n[3] >> 2;
    std::uint32_t prev = INF;
    const std::size_t limit = 2 * cells_.size() + 16;
    for (std::size_t step = 0; step < limit; ++step) {
        const Cell& c = cells_[t];
        if (c.v[3] == INF) return t;
        const double* q[4] = {pt(c.v[0]), pt(c.v[1]), pt(c.v[2]), pt(c.v[3])};
        const unsigned k0 = next_random() & 3u;
        std::uint32_t next = INF;
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned k = (k0 + i) & 3u;
            const std::uint32_t nb = c.n[k] >> 2;
            if (nb == prev) continue;
            const double* s[4] = {q[0], q[1], q[2], q[3]};
            s[k] = p;
            if (fast_o3(s[0], s[1], s[2], s[3]) < 0) {
                next = nb;
                break;
            }
        }
        // Not beyond any face but the one we came through: p is here.
        if (next == INF) return t;
        prev = t;
        t = next;
    }
    return locate_by_scan(p);
}

// The in-sphere sign for a tie (in_sphere(a, b, c, d, e) = 0 exactly) with
// the lifts raised: in_sphere is linear in each lift, the coefficient of
// point q's lift being the orient_3d below (e's: minus that of the
// tetrahedron; any other's: the tetrahedron with e in q's place). The
// highest-ranked point with a non-zero coefficient decides. e's own
// coefficient is non-zero, every finite tetrahedron being positive.
bool Kernel::perturbed_inside(const std::uint32_t v[4], std::uint32_t e) const {
    const std::uint32_t id[5] = {v[0], v[1], v[2], v[3], e};
    int order[5] = {0, 1, 2, 3, 4};
    for (int i = 1; i < 5; ++i) {
        for (int j = i; j > 0 && rank_[id[order[j]]] > rank_[id[order[j - 1]]]; --j) std::swap(order[j], order[j - 1]);
    }
    for (const int k : order) {
        double c;
        if (k == 4) {
            c = -fast_o3(pt(id[0]), pt(id[1]), pt(id[2]), pt(id[3]));
        } else {
            const double* q[4] = {pt(id[0]), pt(id[1]), pt(id[2]), pt(id[3])};
            q[k] = pt(e);
            c = fast_o3(q[0], q[1], q[2], q[3]);
        }
        if (c != 0) return c > 0;
    }
    return false;
}

// Depth-first search of the tetrahedra in conflict with p from `seed`,
// recording the cavity's boundary faces as it meets them.
void Kernel::grow_cavity(std::uint32_t seed, const double* p, std::uint32_t pi) {
    const std::uint32_t IN = stamp_, OUT = stamp_ + 1;
    cavity_.clear();
    faces_.clear();
    stack_.clear();
    mark_[seed] = IN;
    cavity_.push_back(seed);
    stack_.push_back(seed);
    while (!stack_.empty()) {
        const std::uint32_t t = stack_.back();
        stack_.pop_back();
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t link = cells_[t].n[k];
            const std::uint32_t u = link >> 2;
            const std::uint32_t m = mark_[u];
            if (m == IN) continue;
            if (m != OUT) {
                if (conflicts(u, p, pi)) {
                    mark_[u] = IN;
                    cavity_.push_back(u);
                    stack_.push_back(u);
                    continue;
                }
                mark_[u] = OUT;
            }
            faces_.push_back({t * 4 + static_cast<std::uint32_t>(k), link});
        }
    }
}

// Boundary faces of the current cavity set, from scratch (after trimming).
void Kernel::collect_boundary() {
    faces_.clear();
    for (std::uint32_t t : cavity_) {
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t link = cells_[t].n[k];
            if (mark_[link >> 2] != stamp_) faces_.push_back({t * 4 + static_cast<std::uint32_t>(k), link});
        }
    }
}

// Trims the cavity until every finite boundary face sees p strictly on its
// inner side (only ties can break that). False when nothing is left.
bool Kernel::star_check(const double* p) {
    for (;;) {
        if (faces_.empty()) return false;
        std::uint32_t bad = INF;
        for (const BFace& f : faces_) {
            const Cell& c = cells_[f.owner >> 2];
            const int k = static_cast<int>(f.owner & 3u);
            if (c.v[3] == INF && k != 3) continue;  // the face contains the vertex at infinity
            std::uint32_t fv[3];
            cell_face(c, k, fv);
            if (!(fast_o3(pt(fv[0]), pt(fv[1]), pt(fv[2]), p) < 0)) {
                bad = f.owner >> 2;
                break;
            }
        }
        if (bad == INF) return true;
        mark_[bad] = stamp_ + 1;
        cavity_.erase(std::find(cavity_.begin(), cavity_.end(), bad));
        if (cavity_.empty()) return false;
        collect_boundary();
    }
}

// The new tetrahedra, one per boundary face: the face joined to p, in the
// orientation that makes it positive (for a face through the vertex at
// infinity, an even permutation of it that puts infinity last).
void Kernel::make_cells(std::uint32_t pi) {
    fresh_.clear();
    for (const BFace& f : faces_) {
        const Cell& c = cells_[f.owner >> 2];
        const int k = static_cast<int>(f.owner & 3u);
        NewCell nc;
        const std::uint32_t* v = c.v;
        if (c.v[3] != INF || k == 3) {
            std::uint32_t fv[3];
            cell_face(c, k, fv);
            nc.c.v[0] = fv[1];
            nc.c.v[1] = fv[0];
            nc.c.v[2] = fv[2];
            nc.c.v[3] = pi;
            nc.pslot = 3;
        } else if (k == 0) {
            nc.c.v[0] = v[1], nc.c.v[1] = v[2], nc.c.v[2] = pi, nc.c.v[3] = INF;
            nc.pslot = 2;
        } else if (k == 1) {
            nc.c.v[0] = pi, nc.c.v[1] = v[2], nc.c.v[2] = v[0], nc.c.v[3] = INF;
            nc.pslot = 0;
        } else {
            nc.c.v[0] = v[0], nc.c.v[1] = v[1], nc.c.v[2] = pi, nc.c.v[3] = INF;
            nc.pslot = 2;
        }
        nc.c.n[nc.pslot] = f.outside;
        fresh_.push_back(nc);
    }
}

// Pairs up the new cells' inner faces: the face opposite a vertex other
// than p holds p and an edge of the cavity boundary, which exactly two new
// cells share. Edges are keyed by small local vertex numbers; pairs beyond
// the table are matched by sorting. Calls join(x, y) with the two faces of
// each pair, as new cell index * 4 + slot, and returns the index of a new
// cell at an edge that does not join exactly two of them (INF when all do).
template <class Join>
std::uint32_t Kernel::pair_inner_faces(Join&& join) {
    next_round();
    std::uint32_t nloc = 0;
    std::size_t in_table = 0, joined = 0;
    edge_list_.clear();
    for (std::uint32_t s = 0; s < fresh_.size(); ++s) {
        const NewCell& nc = fresh_[s];
        for (const auto& f : INNER[nc.pslot]) {
            std::uint32_t a = local_id(nc.c.v[f[1]], nloc), b = local_id(nc.c.v[f[2]], nloc);
            if (a > b) std::swap(a, b);
            const std::uint32_t face = s * 4 + f[0];
            if (b >= EDGE_DIM) {
                edge_list_.push_back({a, b, face});
                continue;
            }
            ++in_table;
            EdgeSlot& e = edges_[a * EDGE_DIM + b];
            if (e.round != vround_) {
                e.round = vround_;
                e.link = face;
            } else if (e.link != INF) {
                join(e.link, face);
                e.link = INF;  // paired: a third face here is an error
                ++joined;
            } else {
                return s;
            }
        }
    }
    // A face left unpaired in the table: its edge was met only once.
    for (std::uint32_t s = 0; 2 * joined != in_table && s < fresh_.size(); ++s) {
        const NewCell& nc = fresh_[s];
        for (const auto& f : INNER[nc.pslot]) {
            std::uint32_t a = vslots_[vslot_key(nc.c.v[f[1]])].loc, b = vslots_[vslot_key(nc.c.v[f[2]])].loc;
            if (a > b) std::swap(a, b);
            if (b < EDGE_DIM && edges_[a * EDGE_DIM + b].link != INF) return s;
        }
    }
    std::sort(edge_list_.begin(), edge_list_.end(), [](const EdgeRec& x, const EdgeRec& y) {
        return x.a != y.a ? x.a < y.a : x.b != y.b ? x.b < y.b : x.link < y.link;
    });
    for (std::size_t s = 0; s < edge_list_.size();) {
        std::size_t e = s + 1;
        while (e < edge_list_.size() && edge_list_[e].a == edge_list_[s].a && edge_list_[e].b == edge_list_[s].b) ++e;
        if (e - s != 2) return edge_list_[s].link >> 2;
        join(edge_list_[s].link, edge_list_[s + 1].link);
        s = e;
    }
    return INF;
}

// Where ties were resolved by trimming, the cavity's faces need not close
// up into a surface on which every edge joins exactly two faces (faces
// through the vertex at infinity are not star-checked). Returns the owner of
// a face at such an edge, INF when every edge pairs up.
std::uint32_t Kernel::unpaired_owner() {
    const std::uint32_t s = pair_inner_faces([](std::uint32_t, std::uint32_t) {});
    return s == INF ? INF : faces_[s].owner >> 2;
}

// Stores the new tetrahedra (reusing the cavity's slots first), links each
// to the tetrahedron across its cavity face and to each other. False when
// the inner faces do not pair up: the store is then inconsistent and must be
// dropped (exact predicates rule this out).
bool Kernel::store_and_link() {
    fresh_ids_.clear();
    bool first_new = true;
    for (const NewCell& nc : fresh_) {
        std::uint32_t id;
        if (!free_.empty()) {
            id = free_.back();
            free_.pop_back();
            cells_[id] = nc.c;
        } else {
            id = static_cast<std::uint32_t>(cells_.size());
            cells_.push_back(nc.c);
            mark_.push_back(0);
        }
        const int ps = nc.pslot;
        const std::uint32_t out = nc.c.n[ps];
        cells_[out >> 2].n[out & 3u] = id * 4 + static_cast<std::uint32_t>(ps);
        if (ps == 3 && first_new) {
            last_ = id;
            first_new = false;
        }
        fresh_ids_.push_back(id);
    }
    const auto link = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint32_t lx = fresh_ids_[x >> 2] * 4 + (x & 3u), ly = fresh_ids_[y >> 2] * 4 + (y & 3u);
        cells_[lx >> 2].n[lx & 3u] = ly;
        cells_[ly >> 2].n[ly & 3u] = lx;
    };
    return pair_inner_faces(link) == INF;
}

Kernel::Result Kernel::insert(std::uint32_t pi) {
    const double* p = pt(pi);
    std::size_t cell = 0;
    std::uint32_t start = last_;
    if (!hints_.empty()) {
        cell = cell_of(p);
        if (hints_[cell] != INF) start = hints_[cell];
    }
    stamp_ += 2;
    if (stamp_ < 2) {  // wrapped
        std::fill(mark_.begin(), mark_.end(), 0);
        stamp_ = 2;
    }
    // Consecutive points are usually close: the last tetrahedron made is
    // often in conflict already, and any conflicting one seeds the search
    // (the conflict region is connected).
    std::uint32_t seed = INF;
    if (start < cells_.size() && !is_dead(start) && cells_[start].v[3] != INF) {
        if (conflicts(start, p, pi)) seed = start;
    }
    if (seed == INF) {
        const std::uint32_t t = locate(p, start);
        // Only an exact copy of a vertex conflicts with nothing.
        if (t == INF || !conflicts(t, p, pi)) return Result::skipped;
        seed = t;
    }
    grow_cavity(seed, p, pi);
    if (cells_.size() + faces_.size() >= MAX_KERNEL_TETS)
        throw std::length_error("tetrahedralisation too large: more than 2^30 tetrahedra");
    if (rank_) {
        make_cells(pi);
    } else {
        for (;;) {
            if (!star_check(p)) return Result::skipped;
            make_cells(pi);
            const std::uint32_t drop = unpaired_owner();
            if (drop == INF) break;
            mark_[drop] = stamp_ + 1;
            cavity_.erase(std::find(cavity_.begin(), cavity_.end(), drop));
            if (cavity_.empty()) return Result::skipped;
            collect_boundary();
        }
    }
    for (std::uint32_t t : cavity_) {
        cells_[t].v[0] = DEAD;
        free_.push_back(t);
    }
    if (!store_and_link()) return Result::failed;
    if (!hints_.empty()) hints_[cell] = last_;
    return Result::inserted;
}

void Kernel::export_to(std::vector<DelaunayTet>& tets, std::vector<unsigned char>& dead,
                       std::vector<std::size_t>& free_list, const std::vector<std::size_t>* back) const {
    // Recovery allocates slots after this; headroom now spares a doubling
    // of the store (and a transient copy of it) for its first few.
    tets.clear();
    tets.reserve(cells_.size() + cells_.size() / 16 + 64);
    tets.resize(cells_.size());
    dead.assign(cells_.size(), 0);
    free_list.clear();
    for (std::size_t t = 0; t < cells_.size(); ++t) {
        const Cell& c = cells_[t];
        DelaunayTet& r = tets[t];
        if (c.v[0] == DEAD) {
            r = DelaunayTet{};
            dead[t] = 1;
            free_list.push_back(t);
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t v = c.v[k];
            r.vertices[k] = v == INF ? NONE : back ? (*back)[v] : v;
            r.neighbors[k] = c.n[k] >> 2;
        }
    }
    // Reused last in, first out, like the builder's own list.
    std::reverse(free_list.begin(), free_list.end());
}

}  // namespace tessara::volume::bowyer_watson
