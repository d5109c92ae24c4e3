/*
 * Builds the reference surface an optimiser call projects onto, ranks each input vertex by its
 * sharp features, and answers closest-point queries. build_surface_reference stores the input
 * triangles with unit normals in one box tree, then walks the edge adjacency. Open or non-manifold
 * edges fix both end points, and sharp edges become crease segments in a second tree. Each
 * vertex's kind follows from its crease edges. project_to_surface and project_to_crease search
 * those trees through nearest_item, and collapse_keeps_topology checks a proposed collapse on
 * triangles whose corners are already representatives.
 */
#include "surface_reference.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tessara::mesh3d {

namespace {

constexpr std::size_t kLeafSize = 4;

double coord(const Vec3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

Vec3 vmin(const Vec3& a, const Vec3& b) {
    return {std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmin(a.z, b.z)};
}
Vec3 vmax(const Vec3& a, const Vec3& b) {
    return {std::fmax(a.x, b.x), std::fmax(a.y, b.y), std::fmax(a.z, b.z)};
}

// Appends a node for items[first, first + count), bounds it, and either ends as a leaf or
// partitions its slice around the median box centre on the longest axis and recurses. Children are
// appended after their parent. count must be at least 1, since items[first] seeds the bounds.
// Example: 9 items split into 4 and 5, and the 5 split into 2 and 3, giving three leaves.
std::size_t build_node(BoxTree& tree, const std::vector<Vec3>& lo, const std::vector<Vec3>& hi,
                       std::size_t first, std::size_t count) {
    const std::size_t id = tree.nodes.size();
    tree.nodes.emplace_back();
    Vec3 blo = lo[tree.items[first]], bhi = hi[tree.items[first]];
    for (std::size_t i = first + 1; i < first + count; ++i) {
        blo = vmin(blo, lo[tree.items[i]]);
        bhi = vmax(bhi, hi[tree.items[i]]);
    }
    tree.nodes[id].lo = blo;
    tree.nodes[id].hi = bhi;
    if (count <= kLeafSize) {
        tree.nodes[id].first = first;
        tree.nodes[id].count = count;
        return id;
    }
    const Vec3 ext = sub(bhi, blo);
    // On equal extents x wins over y, and y over z.
    const int axis = (ext.x >= ext.y && ext.x >= ext.z) ? 0 : (ext.y >= ext.z ? 1 : 2);
    const std::size_t half = count / 2;
    auto begin = tree.items.begin() + static_cast<std::ptrdiff_t>(first);
    // Ties broken by id so the tree does not depend on the sort's internals.
    std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(half),
                     begin + static_cast<std::ptrdiff_t>(count), [&](std::size_t x, std::size_t y) {
                         // lo + hi is twice the box centre, which orders boxes the same way
                         // without a division.
                         const double cx = coord(lo[x], axis) + coord(hi[x], axis);
                         const double cy = coord(lo[y], axis) + coord(hi[y], axis);
                         return cx < cy || (cx == cy && x < y);
                     });
    const std::size_t left = build_node(tree, lo, hi, first, half);
    const std::size_t right = build_node(tree, lo, hi, first + half, count - half);
    // An inner node reuses `first` as its left child index; count 0 is what marks it as inner.
    tree.nodes[id].first = left;
    tree.nodes[id].right = right;
    tree.nodes[id].count = 0;
    return id;
}

}  // namespace

BoxTree build_box_tree(const std::vector<Vec3>& lo, const std::vector<Vec3>& hi) {
    BoxTree tree;
    tree.items.resize(lo.size());
    for (std::size_t i = 0; i < lo.size(); ++i) tree.items[i] = i;
    // An empty input leaves `nodes` empty, which nearest_item reports as NONE.
    if (!lo.empty()) {
        tree.nodes.reserve(2 * (lo.size() / kLeafSize + 1));
        build_node(tree, lo, hi, 0, lo.size());
    }
    return tree;
}

double edge_dihedral_cos(const std::vector<Vec3>& V, const std::vector<Tri>& T, const Adjacency& adj,
                         std::size_t e) {
    const auto tris = edge_tris(adj, e);
    // One triangle, three or more, or the same triangle listed twice: reported as flat (1.0), so
    // such an edge is never a crease.
    if (tris.size() != 2 || tris[0] == tris[1]) return 1.0;
    const auto [a, b] = adj.edge_keys[e];
    // True when t visits a then b in its winding order.
    auto runs_ab = [&](const Tri& t) {
        for (std::size_t k = 0; k < 3; ++k)
            if (t[k] == a && t[(k + 1) % 3] == b) return true;
        return false;
    };
    const Tri& t1 = T[tris[0]];
    const Tri& t2 = T[tris[1]];
    const Vec3 n1 = tri_normal(V[t1[0]], V[t1[1]], V[t1[2]]);
    Vec3 n2 = tri_normal(V[t2[0]], V[t2[1]], V[t2[2]]);
    // Consistent winding runs the edge in opposite directions; otherwise one
    // normal is turned so the angle is the surface's, not the winding's.
    if (runs_ab(t1) == runs_ab(t2)) n2 = scale(n2, -1.0);
    const double l = norm(n1) * norm(n2);
    // A zero-area triangle has no direction, so the edge counts as flat.
    if (!(l > 0.0)) return 1.0;
    return dot(n1, n2) / l;
}

SurfaceReference build_surface_reference(const std::vector<Vec3>& V, const std::vector<Tri>& T) {
    SurfaceReference ref;
    const std::size_t n = V.size();
    std::vector<Vec3> lo, hi;
    for (const Tri& t : T) {
        // Triangles with repeated corner indices are skipped, so a reference triangle index need
        // not equal its index in T.
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
        const Vec3 &a = V[t[0]], &b = V[t[1]], &c = V[t[2]];
        ref.triangles.push_back({a, b, c});
        const Vec3 nn = tri_normal(a, b, c);
        const double l = norm(nn);
        // Coincident positions give a zero normal; every later `dot(...) > 0` test against it then
        // fails.
        ref.unit_normals.push_back(l > 0.0 ? scale(nn, 1.0 / l) : Vec3{0, 0, 0});
        lo.push_back(vmin(a, vmin(b, c)));
        hi.push_back(vmax(a, vmax(b, c)));
    }
    ref.triangle_tree = build_box_tree(lo, hi);

    const Adjacency adj = build_adjacency(n, T);
    // At 60 degrees crease_cos is 0.5: an edge is a crease when its normals' cosine drops below
    // 0.5.
    const double crease_cos = std::cos(kCreaseAngleDeg * 3.14159265358979323846 / 180.0);
    std::vector<std::vector<std::size_t>> crease_nbrs(n);
    std::vector<char> fixed(n, 0);
    lo.clear();
    hi.clear();
    for (std::size_t e = 0; e < edge_count(adj); ++e) {
        const auto [a, b] = adj.edge_keys[e];
        const auto tris = edge_tris(adj, e);
        // Such edges fix their end points and are never tested as creases.
        if (tris.size() != 2 || tris[0] == tris[1]) {
            fixed[a] = fixed[b] = 1;
            continue;
        }
        if (edge_dihedral_cos(V, T, adj, e) < crease_cos) {
            crease_nbrs[a].push_back(b);
            crease_nbrs[b].push_back(a);
            ref.creases.push_back({V[a], V[b]});
            lo.push_back(vmin(V[a], V[b]));
            hi.push_back(vmax(V[a], V[b]));
        }
    }
    ref.crease_tree = build_box_tree(lo, hi);

    ref.vertex_kind.assign(n, kSurfaceVertex);
    for (std::size_t v = 0; v < n; ++v) {
        const auto& cn = crease_nbrs[v];
        // Example: one crease edge ends a crease line and three meet at a junction; both are
        // corners. Zero leaves a surface vertex.
        if (fixed[v] || cn.size() == 1 || cn.size() > 2) {
            ref.vertex_kind[v] = kCornerVertex;
        } else if (cn.size() == 2) {
            const Vec3 u = sub(V[cn[0]], V[v]), w = sub(V[cn[1]], V[v]);
            const double l = norm(u) * norm(w);
            // The two crease edges must continue each other within the
            // threshold; a sharper turn is a corner of the crease line.
            const bool straight_enough = l > 0.0 && dot(u, w) / l < -crease_cos;
            ref.vertex_kind[v] = straight_enough ? kCreaseVertex : kCornerVertex;
        }
    }
    return ref;
}

Vec3 project_to_surface(const SurfaceReference& ref, const Vec3& p, std::size_t* item) {
    double best = 0.0;
    Vec3 q = p;
    const std::size_t t = nearest_item(ref.triangle_tree, p, [&](std::size_t i) {
        const auto& tr = ref.triangles[i];
        const Vec3 c = closest_point_on_triangle(p, tr[0], tr[1], tr[2]);
        const Vec3 d = sub(c, p);
        return dot(d, d);
    }, best);
    // The nearest triangle's closest point is computed once more, since `best` keeps only its
    // squared distance.
    if (t != NONE) {
        const auto& tr = ref.triangles[t];
        q = closest_point_on_triangle(p, tr[0], tr[1], tr[2]);
    }
    if (item) *item = t;
    return q;
}

Vec3 project_to_crease(const SurfaceReference& ref, const Vec3& p) {
    double best = 0.0;
    const std::size_t s = nearest_item(ref.crease_tree, p, [&](std::size_t i) {
        const Vec3 d = sub(closest_point_on_segment(p, ref.creases[i][0], ref.creases[i][1]), p);
        return dot(d, d);
    }, best);
    // With no crease segments the point stays where it is.
    if (s == NONE) return p;
    return closest_point_on_segment(p, ref.creases[s][0], ref.creases[s][1]);
}

bool is_crease_edge(const std::vector<Vec3>& V, const std::vector<Tri>& T, const Adjacency& adj,
                    std::size_t e, const std::vector<char>& kind) {
    const auto [a, b] = adj.edge_keys[e];
    if (kind[a] == kSurfaceVertex || kind[b] == kSurfaceVertex) return false;
    // cos 30 degrees is about 0.866, so an edge of the current mesh bending by more than 30
    // degrees still counts.
    const double half_cos = std::cos(0.5 * kCreaseAngleDeg * 3.14159265358979323846 / 180.0);
    return edge_dihedral_cos(V, T, adj, e) < half_cos;
}

// na and nb collect the other corners of triangles holding a or b, and opposite collects the
// apexes of triangles holding both.
bool collapse_keeps_topology(std::size_t a, std::size_t b, const std::vector<Tri>& around) {
    std::vector<std::size_t> na, nb, opposite, at_a;
    for (const Tri& t : around) {
        const bool ha = t[0] == a || t[1] == a || t[2] == a;
        const bool hb = t[0] == b || t[1] == b || t[2] == b;
        for (std::size_t c : t) {
            if (c == a || c == b) continue;
            if (ha) na.push_back(c);
            if (hb) nb.push_back(c);
            if (ha && hb) opposite.push_back(c);
            // The survivor's edges after the collapse, one entry per triangle.
            if (!(ha && hb)) at_a.push_back(c);
        }
    }
    auto sort_unique = [](std::vector<std::size_t>& v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    sort_unique(na);
    sort_unique(nb);
    sort_unique(opposite);
    std::vector<std::size_t> common;
    std::set_intersection(na.begin(), na.end(), nb.begin(), nb.end(), std::back_inserter(common));
    // The link condition: every shared neighbour must be an apex of a triangle on the edge.
    if (common != opposite) return false;
    std::sort(at_a.begin(), at_a.end());
    // In sorted order a corner appearing three times fills i and i + 2. Example: at_a [3, 3, 3, 5]
    // means edge a-3 would lie in three triangles, so the collapse is refused.
    for (std::size_t i = 0; i + 2 < at_a.size(); ++i)
        if (at_a[i] == at_a[i + 2]) return false;
    return true;
}

}  // namespace tessara::mesh3d
