#include "core/cdt/triangulation.hpp"

#include "core/cdt/measures.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "core/error.hpp"
#include "core/predicates/predicates.hpp"

namespace tessara::cdt {

namespace {

std::string point_text(std::size_t index, Uv p) {
    return "wire point " + std::to_string(index) + " (" + format_number(p.u) + ", " +
           format_number(p.v) + ")";
}

std::string segment_text(std::size_t index, const IndexPair& s) {
    return "segment " + std::to_string(index) + " (" + std::to_string(s.first) + ", " +
           std::to_string(s.second) + ")";
}

// Insertion order: round r holds about n / 2^r of the points (a fixed hash of
// the index decides, so the order is the same on every run), the smallest
// round first, each round along the Hilbert curve; index breaks ties.
std::vector<std::uint32_t> brio_order(const std::vector<Uv>& pts) {
    double u0 = pts[0].u, u1 = u0, v0 = pts[0].v, v1 = v0;
    for (const Uv& p : pts) {
        u0 = std::min(u0, p.u);
        u1 = std::max(u1, p.u);
        v0 = std::min(v0, p.v);
        v1 = std::max(v1, p.v);
    }
    const double extent = std::max(u1 - u0, v1 - v0);
    const double scale = extent > 0 && std::isfinite(extent) ? 65535.0 / extent : 0.0;
    // Round and curve position in one key, the index below it.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
        std::uint64_t h = (i + 1) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        const auto round = static_cast<std::uint64_t>(std::min(std::countr_zero(h | (1ull << 40)), 40));
        keys[i] = {((40 - round) << 32) | refine::detail::hilbert_index(pts[i].u, pts[i].v, u0, v0, scale),
                   static_cast<std::uint32_t>(i)};
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::uint32_t> order(pts.size());
    for (std::size_t k = 0; k < pts.size(); ++k) order[k] = keys[k].second;
    return order;
}

}  // namespace

CDT::CDT(const CDTInput& input) {
    input_handles.reserve(input.vertices.size());
    triangulation.reserve(input.vertices.size());
}

void CDT::build(const CDTInput& input) {
    const std::size_t n = input.vertices.size();
    // Handles are 32-bit; keep room for the points refinement adds.
    if (n > std::numeric_limits<delaunay2d::VertexHandle>::max() / 2) {
        throw MesherError::invalid_input("too many wire points: " + std::to_string(n));
    }
    for (std::size_t k = 0; k < input.segments.size(); ++k) {
        const IndexPair& s = input.segments[k];
        if (s.first >= n || s.second >= n) {
            throw MesherError::invalid_input(segment_text(k, s) + " refers to a point beyond the " +
                                             std::to_string(n) + " wire points");
        }
    }

    if (!insert_spatially_sorted(input)) insert_in_order(input);

    for (std::size_t k = 0; k < input.segments.size(); ++k) {
        const IndexPair& s = input.segments[k];
        const auto a = input_handles[s.first];
        const auto b = input_handles[s.second];
        if (a == b || triangulation.is_constraint(a, b)) continue;
        // The message is built only for a refused segment.
        const auto crossing = [&] {
            return MesherError::invalid_input(segment_text(k, s) + " crosses another wire segment");
        };
        // add_constraint traces the segment before it changes anything and
        // throws on a crossing: no separate trace first.
        try {
            triangulation.add_constraint(a, b);
        } catch (const delaunay2d::ConstraintError&) {
            throw crossing();
        }
    }
}

void CDT::insert_in_order(const CDTInput& input) {
    // A refused or merged point would shift the numbering of every later one,
    // so both end the face here.
    triangulation = delaunay2d::Triangulation();
    triangulation.reserve(input.vertices.size());
    input_handles.clear();
    const std::size_t n = input.vertices.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Uv p = input.vertices[i];
        const std::size_t before = triangulation.num_vertices();
        const auto h = triangulation.insert(p);
        if (!h) {
            throw MesherError::invalid_input(
                point_text(i, p) +
                " cannot be triangulated: coordinates must be finite and at most 1e50 in magnitude");
        }
        if (*h != before) {
            throw MesherError::invalid_input(point_text(i, p) + " coincides with wire point " +
                                             std::to_string(*h));
        }
        input_handles.push_back(*h);
    }

}

bool CDT::insert_spatially_sorted(const CDTInput& input) {
    // Wire points come in wire order, along curves and often on circles:
    // inserted that way every point lands beside the last on the hull and
    // the flips pile up (thousands for a few hundred cocircular points).
    // A biased randomised insertion order (Amenta, Choi, Rote, "Incremental
    // constructions con BRIO", 2003), each round sorted along a Hilbert
    // curve, keeps walks short and flips few. Cocircular ties may then be
    // triangulated differently, so the "coarse" mode keeps the given order,
    // and so do faces with a size field, whose clean-up passes were tuned on
    // the triangulations that order gives.
    const std::size_t n = input.vertices.size();
    if (!(input.target_edge_length || input.min_angle) || input.size_field) return false;
    for (const Uv& p : input.vertices) {
        if (!std::isfinite(p.u) || !std::isfinite(p.v)) return false;
    }
    const std::vector<std::uint32_t> order = brio_order(input.vertices);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = order[k];
        const auto h = triangulation.insert(input.vertices[i]);
        // Refused or coincident points: the given order names them.
        if (!h || *h != k) return false;
    }
    std::vector<delaunay2d::VertexHandle> to(n);
    for (std::size_t k = 0; k < n; ++k) to[k] = order[k];
    if (!triangulation.renumber(to)) return false;
    input_handles.resize(n);
    for (std::size_t i = 0; i < n; ++i) input_handles[i] = static_cast<delaunay2d::VertexHandle>(i);
    return true;
}

CDTOutput CDT::into_output(const CDTInput& input) && {
    return std::move(*this).into_output(input, triangulation.inner_faces(), triangulation.constraint_vertices());
}

CDTOutput CDT::into_output(const CDTInput& input, const std::vector<std::array<delaunay2d::VertexHandle, 3>>& faces,
                           const std::vector<char>& on_constraint) && {
    CDTOutput out;
    const std::size_t nv = triangulation.num_vertices();
    out.vertices.resize(nv);
    for (std::size_t k = 0; k < nv; ++k) {
        out.vertices[k] = triangulation.vertex(static_cast<delaunay2d::VertexHandle>(k));
    }
    out.triangles = export_triangles(out.vertices, faces, input, face_region(input), on_constraint);
    out.num_boundary_vertices = input.vertices.size();
    triangulation = delaunay2d::Triangulation();
    input_handles.clear();
    region_.reset();
    region_input_ = nullptr;
    return out;
}

const FaceRegion& CDT::face_region(const CDTInput& input) {
    if (!region_ || region_input_ != &input) {
        region_ = std::make_unique<FaceRegion>(input);
        region_input_ = &input;
    }
    return *region_;
}

std::vector<Tri> export_triangles(const std::vector<Uv>& vertices,
                                  const std::vector<std::array<std::uint32_t, 3>>& faces,
                                  const CDTInput& input) {
    return export_triangles(vertices, faces, input, FaceRegion(input));
}

std::vector<Tri> export_triangles(const std::vector<Uv>& vertices,
                                  const std::vector<std::array<std::uint32_t, 3>>& faces,
                                  const CDTInput& input, const FaceRegion& region) {
    return export_triangles(vertices, faces, input, region, {});
}

std::vector<Tri> export_triangles(const std::vector<Uv>& vertices,
                                  const std::vector<std::array<std::uint32_t, 3>>& faces,
                                  const CDTInput& input, const FaceRegion& region,
                                  const std::vector<char>& on_constraint) {
    std::vector<Tri> out;
    if (region.rejects_all()) return out;

    // The centroid of a sliver along the wire lies within rounding of the
    // wire, where the plain-arithmetic crossing test can put it on either
    // side: a sliver outside the face (three wire points collinear to
    // rounding) would then cover the wire segments and replace them as the
    // face's boundary. For a triangle on a wire segment the side of that
    // segment decides instead, exactly: the inner side of a loop is left of
    // its segments when the loop runs counter-clockwise, right otherwise.
    const std::size_t nb = input.vertices.size();
    std::vector<int> loop_sign(input.loop_ranges.size(), 0);
    // Wire segments listed at their smaller end: the larger end, the loop
    // and whether the loop runs from the smaller end. A repeated segment is
    // met first as it comes first in the loops, and stands for the others.
    struct WireSegment {
        std::size_t other;
        std::size_t loop;
        bool forward;
    };
    std::vector<std::size_t> wire_start;
    std::vector<WireSegment> wire;
    {
        struct Entry {
            std::size_t a, b, loop;
        };
        std::vector<Entry> entries;
        entries.reserve(input.segments.size());
        for (std::size_t r = 0; r < input.loop_ranges.size(); ++r) {
            const auto [first, end] = input.loop_ranges[r];
            double area = 0.0;
            for (std::size_t j = first; j < end && j < input.segments.size(); ++j) {
                const auto [a, b] = input.segments[j];
                if (a >= nb || b >= nb || a == b) continue;
                const Uv pa = input.vertices[a], pb = input.vertices[b];
                area += pa.u * pb.v - pb.u * pa.v;
                entries.push_back({a, b, r});
            }
            loop_sign[r] = area > 0 ? 1 : (area < 0 ? -1 : 0);
        }
        if (!entries.empty()) {
            wire_start.assign(nb + 1, 0);
            for (const Entry& e : entries) ++wire_start[std::min(e.a, e.b) + 1];
            for (std::size_t v = 0; v < nb; ++v) wire_start[v + 1] += wire_start[v];
            wire.resize(entries.size());
            std::vector<std::size_t> fill(wire_start.begin(), wire_start.end() - 1);
            for (const Entry& e : entries) {
                wire[fill[std::min(e.a, e.b)]++] = {std::max(e.a, e.b), e.loop, e.a < e.b};
            }
        }
    }
    const auto find_wire = [&](std::size_t a, std::size_t b) -> const WireSegment* {
        const std::size_t lo = std::min(a, b), hi = std::max(a, b);
        for (std::size_t k = wire_start[lo]; k < wire_start[lo + 1]; ++k) {
            if (wire[k].other == hi) return &wire[k];
        }
        return nullptr;
    };
    // Per face, its wire segments decide for their loops: for each edge k
    // the loop it belongs to and the side of it the face lies on (1 inside,
    // 0 outside), the first such edge of a loop deciding for that loop; the
    // polygon tests run only for what they leave open.
    struct Side {
        std::size_t loop;
        int inside;
    };
    const auto wire_sides = [&](const std::array<std::uint32_t, 3>& f, Side* sides) {
        int n = 0;
        for (int k = 0; k < 3; ++k) {
            const std::size_t a = f[k], b = f[(k + 1) % 3], c = f[(k + 2) % 3];
            if (a >= nb || b >= nb || !(vertices[a] == input.vertices[a]) || !(vertices[b] == input.vertices[b])) continue;
            const WireSegment* const it = find_wire(a, b);
            if (it == nullptr) continue;
            const std::size_t r = it->loop;
            if (loop_sign[r] == 0) continue;
            bool known = false;
            for (int j = 0; j < n; ++j) known = known || sides[j].loop == r;
            if (known) continue;
            // Orientation of c against the segment in its loop's direction.
            const bool forward = it->forward == (a < b);
            const Uv p = vertices[forward ? a : b], q = vertices[forward ? b : a], o = vertices[c];
            const double d = refine::detail::orient_sign(p, q, o);
            if (d == 0) continue;
            sides[n++] = {r, (d > 0) == (loop_sign[r] > 0) ? 1 : 0};
        }
        return n;
    };

    // Per vertex what its faces were found to be: UNDECIDED until the
    // first of them is, and SHARES_NOTHING for a vertex on a constraint.
    enum : std::uint8_t { UNDECIDED, INSIDE, OUTSIDE, SHARES_NOTHING };
    std::vector<std::uint8_t> decided(vertices.size(), SHARES_NOTHING);
    for (std::size_t v = 0; v < vertices.size() && v < on_constraint.size(); ++v) {
        decided[v] = on_constraint[v] ? SHARES_NOTHING : UNDECIDED;
    }

    // Exact sign: a sliver that plain arithmetic would call flat or
    // reversed is still a real triangle of the engine and must stay.
    const auto keep = [&out](const std::array<std::uint32_t, 3>& f, Uv a, Uv b, Uv c) {
        const double d = refine::detail::orient_sign(a, b, c);
        if (d > 0) {
            out.push_back({f[0], f[1], f[2]});
        } else if (d < 0) {
            out.push_back({f[0], f[2], f[1]});
        }
    };
    out.reserve(faces.size());
    for (const auto& f : faces) {
        if (f[0] >= vertices.size() || f[1] >= vertices.size() || f[2] >= vertices.size()) continue;
        const Uv a = vertices[f[0]], b = vertices[f[1]], c = vertices[f[2]];
        const std::uint8_t d0 = decided[f[0]], d1 = decided[f[1]], d2 = decided[f[2]];
        const std::uint8_t known = d0 == INSIDE || d0 == OUTSIDE ? d0 : (d1 == INSIDE || d1 == OUTSIDE ? d1 : d2);
        if (known == INSIDE) {
            keep(f, a, b, c);
            continue;
        }
        if (known == OUTSIDE) continue;
        // Inside the first loop and inside none of the others: a wire
        // segment puts the face outside its hole or outside the first loop;
        // on the first loop's inner side only the holes are left to test.
        Side sides[3];
        const int n = (!wire.empty() && (f[0] < nb || f[1] < nb || f[2] < nb)) ? wire_sides(f, sides) : 0;
        int outer = -1;
        bool out_of_hole = false;
        for (int j = 0; j < n; ++j) {
            if (sides[j].loop == 0) outer = sides[j].inside;
            else if (sides[j].inside == 1) out_of_hole = true;
        }
        bool inside;
        if (out_of_hole || outer == 0) {
            inside = false;
        } else {
            const Uv centroid{(a.u + b.u + c.u) / 3.0, (a.v + b.v + c.v) / 3.0};
            inside = outer == 1 ? region.contains_except_outer(centroid) : region.contains(centroid);
        }
        for (const auto x : f) {
            if (decided[x] == UNDECIDED) decided[x] = inside ? INSIDE : OUTSIDE;
        }
        if (inside) keep(f, a, b, c);
    }
    return out;
}

}  // namespace tessara::cdt
