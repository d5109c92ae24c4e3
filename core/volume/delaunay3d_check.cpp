// The invariant checker of the Delaunay store (tests and debugging).
#include <sstream>

#include "core/volume/delaunay3d.hpp"
#include "core/volume/keys.hpp"
#include "core/volume/predicates3d.hpp"

namespace tessara::volume {

using predicates3d::in_sphere;
using predicates3d::orient_3d;

// Walks every live slot and returns a message for the first broken rule, or an empty string when
// all hold: only vertices[3] may be NONE and every other vertex must index a point; each of the
// four neighbours must be a live slot that links back over the same face vertex set; finite
// tetrahedra need orient_3d strictly positive. The link checks run first, so a ghost's
// neighbors[3] is known to be live before its fourth vertex is read, and that vertex must lie
// strictly on the ghost face's negative side. The optional empty-sphere pass tests only points
// that some live slot uses, and a point exactly on a circumsphere passes.
std::string check_delaunay3d(const Delaunay3D& d, bool empty_sphere) {
    std::ostringstream err;
    const std::size_t np = d.points.size();
    for (std::size_t t = 0; t < d.tets.size(); ++t) {
        if (!d.is_live(t)) continue;
        const DelaunayTet& r = d.tets[t];
        for (int k = 0; k < 4; ++k) {
            const std::size_t v = r.vertices[k];
            if (v == NONE ? k != 3 : v >= np) {
                err << "tet " << t << " has bad vertex slot " << k;
                return err.str();
            }
        }
        for (int k = 0; k < 4; ++k) {
            const std::size_t u = r.neighbors[k];
            if (u == NONE) {
                err << "tet " << t << " has no neighbour " << k;
                return err.str();
            }
            if (!d.is_live(u)) {
                err << "tet " << t << " links dead slot " << u;
                return err.str();
            }
            const auto f = tet_face(r, k);
            const FaceKey fk = face_key(f[0], f[1], f[2]);
            bool back = false;
            for (int j = 0; j < 4; ++j) {
                const auto g = tet_face(d.tets[u], j);
                if (d.tets[u].neighbors[j] == t && face_key(g[0], g[1], g[2]) == fk) back = true;
            }
            if (!back) {
                err << "tet " << t << " slot " << k << " -> " << u << " not symmetric";
                return err.str();
            }
        }
        const auto& v = r.vertices;
        if (!r.is_ghost()) {
            if (!(orient_3d(d.points[v[0]], d.points[v[1]], d.points[v[2]], d.points[v[3]]) > 0)) {
                err << "tet " << t << " not positively oriented";
                return err.str();
            }
        } else {
            const DelaunayTet& under = d.tets[r.neighbors[3]];
            if (under.is_ghost()) {
                err << "ghost " << t << " has a ghost under its hull face";
                return err.str();
            }
            std::size_t opp = NONE;
            for (std::size_t x : under.vertices) {
                if (x != v[0] && x != v[1] && x != v[2]) opp = x;
            }
            if (opp == NONE ||
                !(orient_3d(d.points[v[0]], d.points[v[1]], d.points[v[2]], d.points[opp]) < 0)) {
                err << "ghost " << t << " faces the wrong way";
                return err.str();
            }
        }
    }
    if (empty_sphere) {
        std::vector<char> used(np, 0);
        for (std::size_t t = 0; t < d.tets.size(); ++t) {
            if (!d.is_live(t)) continue;
            for (std::size_t v : d.tets[t].vertices) {
                if (v != NONE) used[v] = 1;
            }
        }
        for (std::size_t t = 0; t < d.tets.size(); ++t) {
            if (!d.is_live(t) || d.tets[t].is_ghost()) continue;
            const auto& v = d.tets[t].vertices;
            for (std::size_t i = 0; i < np; ++i) {
                if (!used[i]) continue;
                if (in_sphere(d.points[v[0]], d.points[v[1]], d.points[v[2]], d.points[v[3]],
                              d.points[i]) > 0) {
                    err << "vertex " << i << " inside circumsphere of tet " << t;
                    return err.str();
                }
            }
        }
    }
    return {};
}

}  // namespace tessara::volume
