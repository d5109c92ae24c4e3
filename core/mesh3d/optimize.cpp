// Split, collapse and compaction phases of the 3-D surface optimiser and its
// driver; the swap and smoothing phases are in swap_smooth.cpp.
#include "optimize.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/error.hpp"
#include "core/mesh3d/adjacency.hpp"
#include "core/mesh3d/surface_reference.hpp"

namespace tessara::mesh3d {

namespace {

// Splits stop after this many per pass; collapses and splits refuse children
// worse than this quality.
constexpr std::size_t kMaxSplitsPerPass = 20;
constexpr double kSplitFactor = 1.4;
constexpr double kMinQuality = 0.05;
// A collapse may not stretch an edge at the midpoint beyond this x target.
constexpr double kMaxStretch = 1.5;

Tri sorted_key(Tri t) {
    std::sort(t.begin(), t.end());
    return t;
}

}  // namespace

std::size_t split_phase(std::vector<Vec3>& V, std::vector<Tri>& T, std::vector<double>& H,
                        std::size_t nb, ShapeConstraint* shape) {
    std::size_t splits = 0;
    std::vector<EdgeLength> cands;
    for (std::size_t iter = 0; iter < kMaxSplitsPerPass; ++iter) {
        const Adjacency adj = build_adjacency(V.size(), T);
        const std::vector<char> bnd = boundary_flags(adj);
        cands.clear();
        for (std::size_t e = 0; e < edge_count(adj); ++e) {
            const auto [a, b] = adj.edge_keys[e];
            if (a < nb || b < nb || bnd[a] || bnd[b]) continue;
            const double len = distance(V[a], V[b]);
            if (len > kSplitFactor * ((H[a] + H[b]) * 0.5)) cands.push_back({len, e});
        }
        if (cands.empty()) break;
        std::stable_sort(cands.begin(), cands.end(), [](const EdgeLength& x, const EdgeLength& y) {
            return x.length > y.length;
        });

        bool accepted = false;
        for (const EdgeLength& cand : cands) {
            const auto [a, b] = adj.edge_keys[cand.edge];
            // The edge's triangles in index order, each once (a triangle that
            // repeats a corner is listed twice).
            std::size_t parents[3];
            std::size_t np = 0;
            for (std::size_t t : edge_tris(adj, cand.edge)) {
                if (np > 0 && parents[np - 1] == t) continue;
                if (np == 3) break;
                parents[np++] = t;
            }
            if (np != 1 && np != 2) continue;

            Vec3 m = midpoint(V[a], V[b]);
            char m_kind = kSurfaceVertex;
            std::size_t ref_tri = NONE;
            if (shape) {
                // A midpoint on a crease stays on it; any other goes back
                // onto the surface (a chord's midpoint lies inside a curve).
                if (is_crease_edge(V, T, adj, cand.edge, shape->kind)) {
                    m_kind = kCreaseVertex;
                    m = project_to_crease(shape->ref, m);
                } else {
                    m = project_to_surface(shape->ref, m, &ref_tri);
                }
            }
            const std::size_t mi = V.size();
            Tri children[4];
            bool ok = true;
            Vec3 parent_normals{0, 0, 0};
            for (std::size_t i = 0; i < np && ok; ++i) {
                const Tri& t = T[parents[i]];
                std::size_t k = 0;
                while (k < 3 && !((t[k] == a && t[(k + 1) % 3] == b) ||
                                  (t[k] == b && t[(k + 1) % 3] == a)))
                    ++k;
                if (k == 3) {
                    ok = false;
                    break;
                }
                const std::size_t u = t[k], v = t[(k + 1) % 3], c = t[(k + 2) % 3];
                const Vec3 np_ = tri_normal(V[u], V[v], V[c]);
                parent_normals = add(parent_normals, np_);
                const Vec3 n1 = tri_normal(V[u], m, V[c]);
                const Vec3 n2 = tri_normal(m, V[v], V[c]);
                if (!(dot(np_, n1) > 0.0) || !(dot(np_, n2) > 0.0) ||
                    !(tri_quality(V[u], m, V[c]) >= kMinQuality) ||
                    !(tri_quality(m, V[v], V[c]) >= kMinQuality)) {
                    ok = false;
                }
                children[2 * i] = {u, mi, c};
                children[2 * i + 1] = {mi, v, c};
            }
            // The projection must land on the same side of the shell.
            if (ok && ref_tri != NONE && !(dot(shape->ref.unit_normals[ref_tri], parent_normals) > 0.0))
                ok = false;
            if (!ok) continue;

            V.push_back(m);
            H.push_back((H[a] + H[b]) * 0.5);
            if (shape) shape->kind.push_back(m_kind);
            // Descending index order, each removal filling its slot with the
            // current last triangle.
            for (std::size_t i = np; i-- > 0;) {
                T[parents[i]] = T.back();
                T.pop_back();
            }
            for (std::size_t i = 0; i < 2 * np; ++i) T.push_back(children[i]);
            ++splits;
            accepted = true;
            break;
        }
        if (!accepted) break;
    }
    return splits;
}

std::size_t collapse_phase(std::vector<Vec3>& V, std::vector<Tri>& T, std::vector<double>& H,
                           std::size_t nb, double collapse_ratio, ShapeConstraint* shape) {
    const std::size_t n = V.size();
    const Adjacency adj = build_adjacency(n, T);
    const std::vector<char> bnd = boundary_flags(adj);
    std::vector<char> crease_edge;
    if (shape) {
        crease_edge.resize(edge_count(adj));
        for (std::size_t e = 0; e < edge_count(adj); ++e)
            crease_edge[e] = is_crease_edge(V, T, adj, e, shape->kind);
    }

    std::vector<std::size_t> merged(n, NONE);
    std::vector<char> dead(T.size(), 0);
    // Triangles whose representative corners hold v, for every surviving v
    // (dead ones are pruned lazily); merged into the survivor's set on every
    // collapse so no triangle around a survivor is ever missed.
    std::vector<std::vector<std::size_t>> sets = vertex_triangle_sets(adj, n);

    const std::vector<EdgeLength> cands = edges_by_length(V, adj);

    // Per-candidate marks: 1 = around, 2 = shared.
    std::vector<std::size_t> stamp(T.size(), NONE);
    std::vector<char> shared_mark(T.size(), 0);
    std::vector<std::size_t> around, shared;
    std::vector<Tri> new_keys, around_rc;
    std::size_t collapses = 0;

    for (std::size_t ci = 0; ci < cands.size(); ++ci) {
        const EdgeKey key = adj.edge_keys[cands[ci].edge];
        const std::size_t a = find_representative(merged, key.a);
        const std::size_t b = find_representative(merged, key.b);
        if (a == b || a < nb || b < nb || bnd[a] || bnd[b]) continue;
        const double h = (H[a] + H[b]) * 0.5;
        if (!(distance(V[a], V[b]) <= collapse_ratio * h)) continue;

        // Where the survivor goes: the midpoint between equals (back on the
        // surface or crease), else the place of the more constrained one, so
        // no feature vertex leaves its feature. Two corners never merge, nor
        // do two feature vertices across anything but a crease edge.
        Vec3 m = midpoint(V[a], V[b]);
        char m_kind = kSurfaceVertex;
        std::size_t ref_tri = NONE;
        if (shape) {
            const char ka = shape->kind[a], kb = shape->kind[b];
            m_kind = std::max(ka, kb);
            const bool along_crease = a == key.a && b == key.b && crease_edge[cands[ci].edge];
            if (ka != kSurfaceVertex && kb != kSurfaceVertex &&
                ((ka == kCornerVertex && kb == kCornerVertex) || !along_crease))
                continue;
            if (ka > kb) {
                m = V[a];
            } else if (kb > ka) {
                m = V[b];
            } else if (ka == kCreaseVertex) {
                m = project_to_crease(shape->ref, m);
            } else {
                m = project_to_surface(shape->ref, m, &ref_tri);
            }
        }

        around.clear();
        shared.clear();
        for (const std::size_t* s : {&a, &b}) {
            for (std::size_t t : sets[*s]) {
                if (dead[t] || stamp[t] == ci) continue;
                stamp[t] = ci;
                around.push_back(t);
            }
        }
        auto pos_after = [&](std::size_t x) -> const Vec3& { return x == a ? m : V[x]; };
        around_rc.clear();
        for (std::size_t t : around) {
            Tri rc;
            for (std::size_t k = 0; k < 3; ++k) rc[k] = find_representative(merged, T[t][k]);
            around_rc.push_back(rc);
        }
        if (!collapse_keeps_topology(a, b, around_rc)) continue;
        bool ok = true;
        new_keys.clear();
        for (std::size_t i = 0; i < around.size(); ++i) {
            const std::size_t t = around[i];
            const Tri& rc = around_rc[i];
            const bool has_a = rc[0] == a || rc[1] == a || rc[2] == a;
            const bool has_b = rc[0] == b || rc[1] == b || rc[2] == b;
            if (has_a && has_b) {
                shared.push_back(t);
                continue;
            }
            Tri nc = rc;
            for (std::size_t& c : nc)
                if (c == b) c = a;
            if (nc[0] == nc[1] || nc[1] == nc[2] || nc[0] == nc[2]) {
                ok = false;
                break;
            }
            const Vec3& p0 = pos_after(nc[0]);
            const Vec3& p1 = pos_after(nc[1]);
            const Vec3& p2 = pos_after(nc[2]);
            if (!(tri_quality(p0, p1, p2) >= kMinQuality)) {
                ok = false;
                break;
            }
            // Against the triangle as it stands before this collapse (b at its
            // own place), so a triangle folded by replacing b is caught.
            const Vec3 n_before = tri_normal(V[rc[0]], V[rc[1]], V[rc[2]]);
            const Vec3 n_after = tri_normal(p0, p1, p2);
            if (!(dot(n_before, n_after) > 0.0)) {
                ok = false;
                break;
            }
            // ... and facing the same way as the surface it now lies on.
            if (ref_tri != NONE && !(dot(shape->ref.unit_normals[ref_tri], n_after) > 0.0)) {
                ok = false;
                break;
            }
            for (std::size_t c : nc) {
                if (c != a && !(distance(V[c], m) <= kMaxStretch * h)) ok = false;
            }
            if (!ok) break;
            new_keys.push_back(sorted_key(nc));
        }
        if (!ok) continue;
        // Any triangle with the same key holds a, so it is in `around`: a
        // duplicate can only be between two changed triangles.
        std::sort(new_keys.begin(), new_keys.end());
        if (std::adjacent_find(new_keys.begin(), new_keys.end()) != new_keys.end()) continue;
        // A protected vertex must keep a triangle, or compaction would shift
        // the protected block.
        for (std::size_t t : shared) shared_mark[t] = 1;
        for (std::size_t t : shared) {
            for (std::size_t corner : T[t]) {
                const std::size_t c = find_representative(merged, corner);
                if (c == a || c == b || c >= nb) continue;
                const bool keeps = std::any_of(sets[c].begin(), sets[c].end(), [&](std::size_t u) {
                    return !dead[u] && !shared_mark[u];
                });
                if (!keeps) ok = false;
            }
        }
        for (std::size_t t : shared) shared_mark[t] = 0;
        if (!ok) continue;

        V[a] = m;
        H[a] = h;
        if (shape) shape->kind[a] = m_kind;
        commit_collapse(a, b, shared, around, merged, dead, sets);
        ++collapses;
    }

    T = rebuild_merged(T, dead, merged);
    return collapses;
}

bool compact(std::vector<Vec3>& V, std::vector<Tri>& T, std::vector<double>* H,
             std::vector<char>* K) {
    if (T.empty()) return false;
    std::vector<std::size_t> remap(V.size(), NONE);
    for (const Tri& t : T)
        for (std::size_t c : t) remap[c] = 0;
    std::size_t next = 0;
    for (std::size_t v = 0; v < V.size(); ++v) {
        if (remap[v] == NONE) continue;
        remap[v] = next;
        V[next] = V[v];
        if (H) (*H)[next] = (*H)[v];
        if (K) (*K)[next] = (*K)[v];
        ++next;
    }
    V.resize(next);
    if (H) H->resize(next);
    if (K) K->resize(next);
    for (Tri& t : T)
        for (std::size_t& c : t) c = remap[c];
    return true;
}

Mesh3DResult optimize_mesh_3d(const Mesh3DOptInput& input) {
    check_triangle_indices(input.vertices.size(), input.triangles);
    if (input.target_h.size() != input.vertices.size()) {
        throw MesherError::invalid_input("target_h length (" +
                                         std::to_string(input.target_h.size()) +
                                         ") must match vertices length (" +
                                         std::to_string(input.vertices.size()) + ")");
    }
    Mesh3DResult out{input.vertices, input.triangles};
    std::vector<Vec3>& V = out.vertices;
    std::vector<Tri>& T = out.triangles;
    std::vector<double> H = input.target_h;
    const std::size_t nb = input.num_boundary_vertices;
    if (T.size() < 4 || input.passes == 0) return out;
    ShapeConstraint shape{build_surface_reference(V, T), {}};
    shape.kind = shape.ref.vertex_kind;

    for (std::size_t pass = 0; pass < input.passes; ++pass) {
        if (T.size() < 4) break;
        const std::size_t nv = V.size(), nt = T.size();
        const std::size_t splits = split_phase(V, T, H, nb, &shape);
        const std::size_t collapses = collapse_phase(V, T, H, nb, input.collapse_ratio, &shape);
        if (!compact(V, T, &H, &shape.kind)) break;
        if (T.size() < 4) break;
        const std::size_t swaps = swap_phase(V, T, &shape);
        const std::size_t moves = smooth_phase(V, T, nb, &shape);
        // A pass that changed nothing would repeat itself exactly.
        if (splits + collapses + swaps + moves == 0 && V.size() == nv && T.size() == nt) break;
    }
    return out;
}

}  // namespace tessara::mesh3d
