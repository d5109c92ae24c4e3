// Quality and valence flips on an exported face triangulation.
#include <algorithm>
#include <cstdint>

#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"

namespace tessara::cdt::refine {

using namespace detail;

namespace {

// The two flip passes differ only in their gain test. `last_flip[v]` is the
// pass in which a flip last involved v (-1: none yet). An edge whose quad
// (its two end points and two apexes) has seen no flip since the start of
// the previous pass was looked at there with the same triangles, valences
// and positions and refused, so it is refused again without the gain test.
template <class Gain>
bool flip_pass(CDTOutput& mesh, const std::vector<char>& seam, FlipRules rules, int pass,
               std::vector<int>& last_flip, Gain&& gain) {
    const std::size_t nb = mesh.num_boundary_vertices;
    const EdgeMap map = build_edge_map(mesh.triangles, mesh.vertices.size());
    bool flipped = false;
    map.for_each_edge([&](std::size_t p, std::size_t q, const EdgeMap::Entry* e, std::size_t n) {
        if (n != 2) return;
        if (is_seam(seam, p) || is_seam(seam, q)) return;
        Tri& t1 = mesh.triangles[e[0].tri];
        Tri& t2 = mesh.triangles[e[1].tri];
        if (!holds(t1, p) || !holds(t1, q) || !holds(t2, p) || !holds(t2, q)) return;
        const std::size_t f = opposite(t1, p, q);
        const std::size_t o = opposite(t2, p, q);
        if (f == NONE || o == NONE) return;
        if (f < nb && o < nb) return;
        if (pass > 0 && last_flip[p] < pass - 1 && last_flip[q] < pass - 1 && last_flip[f] < pass - 1 &&
            last_flip[o] < pass - 1) {
            return;
        }
        // The two new triangles, counter-clockwise whichever way T1 runs
        // along the edge; a quadrilateral that is not strictly convex has
        // no flip.
        const auto& v = mesh.vertices;
        Tri n1{f, o, p}, n2{o, f, q};
        if (!(cross(v[f], v[o], v[p]) > 0 && cross(v[o], v[f], v[q]) > 0)) {
            if (rules == FlipRules::Coarse) return;
            n1 = {o, f, p};
            n2 = {f, o, q};
            if (!(cross(v[o], v[f], v[p]) > 0 && cross(v[f], v[o], v[q]) > 0)) return;
        }
        if (!gain(p, q, f, o)) return;
        t1 = n1;
        t2 = n2;
        last_flip[p] = last_flip[q] = last_flip[f] = last_flip[o] = pass;
        flipped = true;
    });
    return flipped;
}

// Worst smallest angle (as sin^2) of the pair before and after the flip.
bool flip_keeps_angles(const CDTOutput& mesh, const SizeField* field, std::size_t p, std::size_t q,
                       std::size_t f, std::size_t o) {
    const auto& v = mesh.vertices;
    const double before = std::min(sin2_smallest(field, v[p], v[q], v[f]), sin2_smallest(field, v[p], v[q], v[o]));
    const double after = std::min(sin2_smallest(field, v[f], v[o], v[p]), sin2_smallest(field, v[o], v[f], v[q]));
    return !breaks_angle_floor(after, before);
}

}  // namespace

void swap_edges(CDTOutput& mesh, const SizeField* field, const SeamSet* seams, FlipRules rules) {
    const std::vector<char> seam = seam_flags(seams, mesh.vertices.size());
    const auto& v = mesh.vertices;
    std::vector<int> last_flip(mesh.vertices.size(), -1);
    for (int pass = 0; pass < 10; ++pass) {
        const bool flipped =
            flip_pass(mesh, seam, rules, pass, last_flip, [&](std::size_t p, std::size_t q, std::size_t f, std::size_t o) {
                const double before = std::min(triangle_quality_metric(field, v[p], v[q], v[f]),
                                               triangle_quality_metric(field, v[p], v[q], v[o]));
                const double after = std::min(triangle_quality_metric(field, v[f], v[o], v[p]),
                                              triangle_quality_metric(field, v[o], v[f], v[q]));
                return after > 1.01 * before &&
                       (rules == FlipRules::Coarse || flip_keeps_angles(mesh, field, p, q, f, o));
            });
        if (!flipped) break;
    }
}

void swap_for_valence(CDTOutput& mesh, const SeamSet* seams, const SizeField* field, FlipRules rules) {
    const std::vector<char> seam = seam_flags(seams, mesh.vertices.size());
    const std::size_t nb = mesh.num_boundary_vertices;
    std::vector<std::int64_t> valence(mesh.vertices.size());
    const auto dev = [&](std::size_t v) { return valence[v] - (v >= nb ? 6 : 4); };
    std::vector<int> last_flip(mesh.vertices.size(), -1);
    for (int pass = 0; pass < 5; ++pass) {
        std::fill(valence.begin(), valence.end(), 0);
        for (const Tri& t : mesh.triangles) {
            for (std::size_t v : t) {
                if (v < valence.size()) ++valence[v];
            }
        }
        const bool flipped =
            flip_pass(mesh, seam, rules, pass, last_flip, [&](std::size_t p, std::size_t q, std::size_t l, std::size_t n) {
                const std::int64_t dp = dev(p), dq = dev(q), dl = dev(l), dn = dev(n);
                const std::int64_t before = dp * dp + dq * dq + dl * dl + dn * dn;
                const std::int64_t after = (dp - 1) * (dp - 1) + (dq - 1) * (dq - 1) +
                                           (dl + 1) * (dl + 1) + (dn + 1) * (dn + 1);
                if (!(after < before)) return false;
                if (rules == FlipRules::Coarse) {
                    const auto& v = mesh.vertices;
                    const double old_worst = std::min(triangle_quality_metric(field, v[p], v[q], v[l]),
                                                      triangle_quality_metric(field, v[p], v[q], v[n]));
                    const double new_worst = std::min(triangle_quality_metric(field, v[l], v[n], v[p]),
                                                      triangle_quality_metric(field, v[n], v[l], v[q]));
                    if (new_worst < 0.3 && new_worst < old_worst) return false;
                } else if (!flip_keeps_angles(mesh, field, p, q, l, n)) {
                    return false;
                }
                --valence[p];
                --valence[q];
                ++valence[l];
                ++valence[n];
                return true;
            });
        if (!flipped) break;
    }
}

}  // namespace tessara::cdt::refine
