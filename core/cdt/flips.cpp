// Quality and valence flips on an exported face triangulation.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "core/cdt/measures.hpp"
#include "core/cdt/refine.hpp"

namespace tessara::cdt::refine {

using namespace detail;

namespace {

// The edge map of the triangles, kept current across passes: each flip of a
// pass is logged and applied to the map when the pass ends (a pass walks the
// map as it stood at its start), instead of a new map per pass. Each end
// point's list keeps the edge map's order, (other end, triangle), with room
// for a few more entries; a list that runs out of room, or an update that
// does not find its entry, has the map built afresh from the triangles.
class FlipEdges {
public:
    FlipEdges(const std::vector<Tri>& tris, std::size_t nv) { rebuild(tris, nv); }

    // Built in place: each end point's list at its start, with SLACK free
    // entries after it, filled in order by scatter_sides_counted.
    void rebuild(const std::vector<Tri>& tris, std::size_t nv) {
        start_.clear();
        len_.clear();
        corners_.clear();
        // Beyond the map's 32-bit range: no map, no flips.
        if (nv >= (std::size_t{1} << 32) || tris.size() >= (std::size_t{1} << 32)) return;
        start_.assign(nv + 1, 0);
        len_.assign(nv, 0);
        larger_.assign(nv + 1, 0);
        // The scatter's counts by larger end point, and the corner counts,
        // in the same walk.
        corners_.assign(nv, 0);
        for (const Tri& t : tris) {
            const std::size_t a = t[0], b = t[1], c = t[2];
            if ((a >= nv) | (b >= nv) | (c >= nv)) {
                for (std::size_t v : t) {
                    if (v < nv) ++corners_[v];
                }
                continue;
            }
            ++corners_[a];
            ++corners_[b];
            ++corners_[c];
            ++len_[std::min(a, b)];
            ++len_[std::min(b, c)];
            ++len_[std::min(c, a)];
            ++larger_[std::max(a, b) + 1];
            ++larger_[std::max(b, c) + 1];
            ++larger_[std::max(c, a) + 1];
        }
        std::size_t at = 0;
        for (std::size_t v = 0; v < nv; ++v) {
            start_[v] = at;
            at += len_[v] + SLACK;
        }
        start_[nv] = at;
        // Only the lists' entries are ever read; the room after each is
        // written before it is.
        if (at > room_) {
            entries_ = std::make_unique_for_overwrite<EdgeMap::Entry[]>(at);
            room_ = at;
        }
        // Filling moves each start to its list's end; put back after.
        scatter_sides_counted(tris, nv, larger_.data(), start_.data(), entries_.get());
        for (std::size_t v = 0; v < nv; ++v) start_[v] -= len_[v];
    }

    // As EdgeMap::for_each_edge, leaving out the edges of each smaller end
    // point `a` for which skip(a) holds.
    template <class Skip, class F>
    void for_each_edge(Skip&& skip, F&& f) const {
        for (std::size_t a = 0; a < len_.size(); ++a) {
            if (skip(a)) continue;
            std::size_t i = start_[a];
            const std::size_t end = i + len_[a];
            while (i < end) {
                std::size_t j = i + 1;
                while (j < end && entries_[j].other == entries_[i].other) ++j;
                f(a, entries_[i].other, &entries_[i], j - i);
                i = j;
            }
        }
    }

    // The map's update for a flip of edge p-q whose triangle t1 (apex f)
    // became (f, o, p) and t2 (apex o) became (o, f, q): p-q leaves both,
    // q-f moves from t1 to t2, o-p from t2 to t1, and f-o joins both.
    // False when the map does not hold what the flip undid.
    bool flipped(std::size_t p, std::size_t q, std::size_t f, std::size_t o, std::uint32_t t1, std::uint32_t t2) {
        // Triangles per vertex: p and q lose one, f and o gain one. Kept
        // whether or not the map holds what the flip undid (a rebuild then
        // counts afresh).
        --corners_[p];
        --corners_[q];
        ++corners_[f];
        ++corners_[o];
        return erase(p, q, t1) && erase(p, q, t2) && erase(q, f, t1) && insert(q, f, t2) && erase(o, p, t2) &&
               insert(o, p, t1) && insert(f, o, t1) && insert(f, o, t2);
    }

private:
    static constexpr std::size_t SLACK = 8;

    static bool before(const EdgeMap::Entry& x, std::uint32_t other, std::uint32_t tri) {
        return x.other < other || (x.other == other && x.tri < tri);
    }

    bool erase(std::size_t a, std::size_t b, std::uint32_t tri) {
        if (a > b) std::swap(a, b);
        if (a >= len_.size()) return false;
        EdgeMap::Entry* const e = entries_.get() + start_[a];
        const std::size_t n = len_[a];
        for (std::size_t i = 0; i < n; ++i) {
            if (e[i].other == b && e[i].tri == tri) {
                std::copy(e + i + 1, e + n, e + i);
                --len_[a];
                return true;
            }
        }
        return false;
    }

    bool insert(std::size_t a, std::size_t b, std::uint32_t tri) {
        if (a > b) std::swap(a, b);
        if (a >= len_.size() || start_[a] + len_[a] >= start_[a + 1]) return false;
        EdgeMap::Entry* const e = entries_.get() + start_[a];
        std::size_t i = len_[a];
        const auto other = static_cast<std::uint32_t>(b);
        while (i > 0 && !before(e[i - 1], other, tri)) {
            e[i] = e[i - 1];
            --i;
        }
        e[i] = {other, tri};
        ++len_[a];
        return true;
    }

    std::vector<std::size_t> start_;  // per smaller end point; capacity up to the next
    std::vector<std::uint32_t> len_;
    std::unique_ptr<EdgeMap::Entry[]> entries_;
    std::size_t room_ = 0;
    std::vector<std::size_t> larger_;  // scratch of rebuild

public:
    // Triangles holding each vertex (below the vertex count the map was
    // built for), as of the last pass.
    const std::vector<std::int64_t>& corners() const { return corners_; }

private:
    std::vector<std::int64_t> corners_;
};

struct Flip {
    std::size_t p, q, f, o;
    std::uint32_t t1, t2;
};

// The two flip passes differ only in their gain test. `last_flip[v]` is the
// pass in which a flip last involved v (-1: none yet). An edge whose quad
// (its two end points and two apexes) has seen no flip since the start of
// the previous pass was looked at there with the same triangles, valences
// and positions and refused, so it is refused again without the gain test.
// `worth` is a cheap test that changes nothing of the mesh or the counts and
// turns down an edge before the quad's shape is looked at (the valence count
// does, for most edges; the first new triangle's quality for quality flips);
// `gain` decides, and may count the flip it accepts.
//
// Most edges are stale after the first pass, and so are whole lists: an edge
// a-b that its triangles still hold has its quad in those triangles, which
// hold a. So the edges listed at a vertex none of whose triangles has a
// corner flipped in the previous pass or so far in this one are all refused
// (or no longer held, and refused as well), and are passed over without a
// look. `near` flags the other vertices: the corners of the triangles at a
// vertex flipped in the previous pass, and after each flip of this pass
// those at its four vertices (a triangle a flip made has all its corners
// among them). Each such flip costs a walk over the triangles; past a few,
// the lists are all looked at instead.
template <class Worth, class Gain>
bool flip_pass(CDTOutput& mesh, FlipEdges& map, const std::vector<char>& seam, FlipRules rules, int pass,
               std::vector<int>& last_flip, std::vector<char>& near, std::vector<Flip>& log, Worth&& worth,
               Gain&& gain) {
    const std::size_t nb = mesh.num_boundary_vertices;
    log.clear();
    const std::size_t nv = last_flip.size();
    bool skip_lists = pass > 0;
    // Flags the corners of the triangles with a corner last flipped in
    // pass `when`; false (and lists are not skipped) when a corner lies
    // beyond the vertices.
    const auto mark_near = [&](int when) {
        for (const Tri& t : mesh.triangles) {
            if ((t[0] >= nv) | (t[1] >= nv) | (t[2] >= nv)) return false;
            if ((last_flip[t[0]] == when) | (last_flip[t[1]] == when) | (last_flip[t[2]] == when)) {
                near[t[0]] = near[t[1]] = near[t[2]] = 1;
            }
        }
        return true;
    };
    if (skip_lists) {
        near.assign(nv, 0);
        skip_lists = mark_near(pass - 1);
    }
    constexpr std::size_t MAX_MARKS = 4;
    std::size_t marks = 0;
    const auto skip = [&](std::size_t a) { return skip_lists && a < nv && !near[a]; };
    map.for_each_edge(skip, [&](std::size_t p, std::size_t q, const EdgeMap::Entry* e, std::size_t n) {
        if (n != 2) return;
        Tri& t1 = mesh.triangles[e[0].tri];
        Tri& t2 = mesh.triangles[e[1].tri];
        // Every test before the flip only turns the edge down, so the
        // staleness test (see above) may come first: after the first pass it
        // turns down most edges. The apexes are taken as what is left of
        // each triangle's corner sum; should a triangle no longer hold p-q,
        // that is no apex, and the edge would be turned down below anyway.
        const std::size_t f0 = t1[0] + t1[1] + t1[2] - p - q, o0 = t2[0] + t2[1] + t2[2] - p - q;
        const bool in_range = f0 < last_flip.size() && o0 < last_flip.size();
        if (pass > 0 && last_flip[p] < pass - 1 && last_flip[q] < pass - 1 && in_range &&
            last_flip[f0] < pass - 1 && last_flip[o0] < pass - 1) {
            return;
        }
        if (is_seam(seam, p) || is_seam(seam, q)) return;
        // Apexes that are no apexes (a triangle without p-q) are turned down
        // below whatever this says.
        if (in_range && !worth(p, q, f0, o0)) return;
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
        log.push_back({p, q, f, o, e[0].tri, e[1].tri});
        if (skip_lists) skip_lists = marks++ < MAX_MARKS && mark_near(pass);
    });
    bool current = true;
    for (const Flip& x : log) current = current && map.flipped(x.p, x.q, x.f, x.o, x.t1, x.t2);
    if (!current) map.rebuild(mesh.triangles, mesh.vertices.size());
    return !log.empty();
}

// Worst smallest angle (as sin^2) of the pair before and after the flip.
bool flip_keeps_angles(const CDTOutput& mesh, const SizeField* field, std::size_t p, std::size_t q,
                       std::size_t f, std::size_t o) {
    const auto& v = mesh.vertices;
    const double after = std::min(sin2_smallest(field, v[f], v[o], v[p]), sin2_smallest(field, v[o], v[f], v[q]));
    // At 20 degrees or better the old pair does not matter.
    if (!(after < SIN2_20)) return true;
    const double before = std::min(sin2_smallest(field, v[p], v[q], v[f]), sin2_smallest(field, v[p], v[q], v[o]));
    return !breaks_angle_floor(after, before);
}

void quality_flips(CDTOutput& mesh, FlipEdges& map, const SizeField* field, const SeamSet* seams, FlipRules rules) {
    const std::vector<char> seam = seam_flags(seams, mesh.vertices.size());
    const auto& v = mesh.vertices;
    std::vector<int> last_flip(mesh.vertices.size(), -1);
    std::vector<char> near;
    std::vector<Flip> log;
    const bool plain = field == nullptr && rules == FlipRules::Refined;
    const auto quality = [&](std::size_t a, std::size_t b, std::size_t c) {
        return plain ? triangle_quality_uv(v[a], v[b], v[c]) : triangle_quality_metric(field, v[a], v[b], v[c]);
    };
    // The minimum of the two new triangles is at most the first (or the
    // first itself when that is NaN): no gain there is no gain at all, and
    // most edges stop here. That test goes first, before the shape of the
    // quad is looked at; the edge it passes comes straight to the full test,
    // which takes its two measures from it (positions never change here).
    struct Measured {
        std::size_t p = NONE, q = NONE, f = NONE, o = NONE;
        double before = 0.0, first = 0.0;
    } seen;
    const auto first_gains = [&](std::size_t p, std::size_t q, std::size_t f, std::size_t o) {
        if (!(seen.p == p && seen.q == q && seen.f == f && seen.o == o)) {
            seen = {p, q, f, o, std::min(quality(p, q, f), quality(p, q, o)), quality(f, o, p)};
        }
        return seen.first > 1.01 * seen.before;
    };
    for (int pass = 0; pass < 10; ++pass) {
        const bool flipped =
            flip_pass(mesh, map, seam, rules, pass, last_flip, near, log, first_gains,
                      [&](std::size_t p, std::size_t q, std::size_t f, std::size_t o) {
                if (!first_gains(p, q, f, o)) return false;
                const double after = std::min(seen.first, quality(o, f, q));
                return after > 1.01 * seen.before &&
                       (rules == FlipRules::Coarse || flip_keeps_angles(mesh, field, p, q, f, o));
            });
        if (!flipped) break;
    }
}

void valence_flips(CDTOutput& mesh, FlipEdges& map, const SeamSet* seams, const SizeField* field, FlipRules rules,
                   std::optional<double> max_length = std::nullopt) {
    const double max_sq = max_length && field == nullptr ? *max_length * *max_length
                                                         : std::numeric_limits<double>::infinity();
    const std::vector<char> seam = seam_flags(seams, mesh.vertices.size());
    const std::size_t nb = mesh.num_boundary_vertices;
    // Valence less its ideal, counted once: every accepted flip updates the
    // counts it changes.
    std::vector<std::int64_t> valence(mesh.vertices.size());
    // The map counts triangles per vertex as it goes.
    const bool counted = map.corners().size() == valence.size();
    for (std::size_t v = 0; v < valence.size(); ++v) valence[v] = (counted ? map.corners()[v] : 0) - (v >= nb ? 6 : 4);
    const auto dev = [&](std::size_t v) { return valence[v]; };
    std::vector<int> last_flip(mesh.vertices.size(), -1);
    std::vector<char> near;
    std::vector<Flip> log;
    if (!counted) {
        for (const Tri& t : mesh.triangles) {
            for (std::size_t v : t) {
                if (v < valence.size()) ++valence[v];
            }
        }
    }
    // The flip moves one unit of valence from p and q to l and n; it pays
    // when (dp - 1)^2 + (dq - 1)^2 + (dl + 1)^2 + (dn + 1)^2 is below the
    // sum of squares before, that is when dp + dq - dl - dn > 2.
    const auto improves = [&](std::size_t p, std::size_t q, std::size_t l, std::size_t n) {
        return dev(p) + dev(q) - dev(l) - dev(n) > 2;
    };
    for (int pass = 0; pass < 5; ++pass) {
        const bool flipped =
            flip_pass(mesh, map, seam, rules, pass, last_flip, near, log, improves,
                      [&](std::size_t p, std::size_t q, std::size_t l, std::size_t n) {
                if (!improves(p, q, l, n)) return false;
                {
                    const Uv a = mesh.vertices[l], b = mesh.vertices[n];
                    const double du = b.u - a.u, dv = b.v - a.v;
                    if (du * du + dv * dv > max_sq) return false;
                }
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

}  // namespace

void swap_edges(CDTOutput& mesh, const SizeField* field, const SeamSet* seams, FlipRules rules) {
    FlipEdges map(mesh.triangles, mesh.vertices.size());
    quality_flips(mesh, map, field, seams, rules);
}

void swap_for_valence(CDTOutput& mesh, const SeamSet* seams, const SizeField* field, FlipRules rules) {
    FlipEdges map(mesh.triangles, mesh.vertices.size());
    valence_flips(mesh, map, seams, field, rules);
}

void swap_edges_and_valence(CDTOutput& mesh, const SizeField* field, const SeamSet* seams, FlipRules rules,
                            std::optional<double> max_length) {
    FlipEdges map(mesh.triangles, mesh.vertices.size());
    quality_flips(mesh, map, field, seams, rules);
    valence_flips(mesh, map, seams, field, rules, max_length);
}

}  // namespace tessara::cdt::refine
