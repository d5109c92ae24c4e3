/*
 * Builds and reads a half-edge triangle mesh. from_triangles lays out three half-edges per input
 * triangle and pairs twins by looking up each edge's reversed direction, and to_triangles compacts
 * the live faces back into index triangles. The ring queries share one fan walk that crosses twins
 * around a vertex and turns back when a boundary ends it. check_bds_mesh checks the index layout
 * and twins, then compares each vertex's ring walk with a brute-force list of its incident live
 * faces, so it also exercises vertex_faces and face_vertices.
 */
#include "bds.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "ops.hpp"

namespace tessara::meshadapt {

namespace {

// Mixes the two end hashes unevenly, so a directed edge and its reverse are keyed apart in the
// lookup of from_triangles.
struct EdgeKeyHash {
    std::size_t operator()(const std::pair<std::size_t, std::size_t>& e) const noexcept {
        const std::size_t h1 = std::hash<std::size_t>{}(e.first);
        const std::size_t h2 = std::hash<std::size_t>{}(e.second);
        return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
    }
};

// Appends x unless listed. Rings are short, so a scan wins; degenerate fans
// with thousands of faces switch to a set to stay linear.
class UniqueList {
public:
    explicit UniqueList(std::vector<std::size_t>& out) : out_(out) {}
    // Below 32 entries a linear scan decides. The first larger query builds the set from the whole
    // list, which also picks up entries the caller appended to the vector directly, as
    // vertex_neighbors does. An empty set therefore means the set has not been built yet.
    bool contains(std::size_t x) {
        if (out_.size() < 32) return std::find(out_.begin(), out_.end(), x) != out_.end();
        if (seen_.empty()) seen_.insert(out_.begin(), out_.end());
        return seen_.count(x) != 0;
    }
    void push(std::size_t x) {
        if (contains(x)) return;
        out_.push_back(x);
        // Once the set exists it must track every push, or later lookups would miss this entry.
        if (!seen_.empty()) seen_.insert(x);
    }

private:
    std::vector<std::size_t>& out_;
    std::unordered_set<std::size_t> seen_;
};

}  // namespace

BDSMesh BDSMesh::from_triangles(const std::vector<Uv>& positions, const std::vector<Tri>& triangles) {
    BDSMesh mesh;
    const std::size_t nv = positions.size();
    mesh.vertices.resize(nv);
    for (std::size_t i = 0; i < nv; ++i) {
        BDSVertex& v = mesh.vertices[i];
        v.id = i;
        v.uv = positions[i];
        // The 3D position starts as the flat (u, v, 0) copy of the parameter point.
        v.xyz = {positions[i].u, positions[i].v, 0.0};
    }
    mesh.half_edges.reserve(3 * triangles.size());
    mesh.faces.reserve(triangles.size());
    std::unordered_map<std::pair<std::size_t, std::size_t>, std::size_t, EdgeKeyHash> directed;
    directed.reserve(3 * triangles.size());
    for (const Tri& t : triangles) {
        if (t[0] >= nv || t[1] >= nv || t[2] >= nv) {
            throw std::invalid_argument("triangle vertex index out of bounds");
        }
        const std::size_t f = mesh.faces.size();
        const std::size_t k = mesh.half_edges.size();
        for (std::size_t c = 0; c < 3; ++c) {
            // The fields run id, origin, face, twin, next, prev. For corner c = 0 this gives next
            // k+1 and prev k+2, a three-cycle in the triangle's own order.
            mesh.half_edges.push_back({k + c, t[c], f, NONE, k + (c + 1) % 3, k + (c + 2) % 3});
            // A repeated directed edge overwrites its entry, so only the last triangle using it
            // can be found as a twin.
            directed[{t[c], t[(c + 1) % 3]}] = k + c;
            // The first half-edge leaving a vertex becomes its anchor until the boundary pass
            // below replaces it.
            if (mesh.vertices[t[c]].half_edge == NONE) mesh.vertices[t[c]].half_edge = k + c;
        }
        mesh.faces.push_back({f, k, false});
    }
    for (BDSHalfEdge& he : mesh.half_edges) {
        if (he.twin != NONE) continue;
        // A half-edge a->b looks for the stored half-edge b->a.
        const auto it = directed.find({mesh.destination(he.id), he.origin});
        if (it == directed.end()) continue;
        // Only a free partner is taken: on an edge shared by three or more
        // triangles, stealing a linked one would leave its old twin pointing
        // one way only, and ring walks rely on symmetric twins.
        BDSHalfEdge& other = mesh.half_edges[it->second];
        // Same id happens when a degenerate triangle repeats a vertex, so the edge runs from a
        // vertex back to itself.
        if (other.id == he.id || other.twin != NONE) continue;
        he.twin = other.id;
        other.twin = he.id;
    }
    for (const BDSHalfEdge& he : mesh.half_edges) {
        if (he.twin != NONE) continue;
        mesh.vertices[he.origin].on_boundary = true;
        mesh.vertices[mesh.destination(he.id)].on_boundary = true;
        // Anchoring a boundary vertex on its twinless half-edge lets the first walk of walk_fan
        // cover the whole open fan. The reverse walk then starts from NONE and does nothing. If
        // several such half-edges leave a vertex, the highest index wins.
        mesh.vertices[he.origin].half_edge = he.id;
    }
    return mesh;
}

UvMesh BDSMesh::to_triangles() const {
    // First pass marks used vertices with 0, second replaces marks with ascending new indices.
    // With vertices 1 and 3 used, 1 becomes 0 and 3 becomes 1.
    std::vector<std::size_t> renum(vertices.size(), NONE);
    for (const BDSFace& f : faces) {
        if (f.deleted) continue;
        for (std::size_t v : face_vertices(f.id)) renum[v] = 0;
    }
    UvMesh out;
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        if (renum[v] == NONE) continue;
        renum[v] = out.vertices.size();
        out.vertices.push_back(vertices[v].uv);
    }
    for (const BDSFace& f : faces) {
        if (f.deleted) continue;
        const auto c = face_vertices(f.id);
        out.triangles.push_back({renum[c[0]], renum[c[1]], renum[c[2]]});
    }
    return out;
}

namespace {

// Walks the half-edges leaving v around its fan: from the stored one across
// the twins of previous half-edges until the fan closes or opens, then, on
// an open fan, from the stored one's twin the other way. visit(h) sees each;
// open_end(p) sees the half-edge p whose missing twin ended the first walk.
// With symmetric twins both walks are injective, so they end; the cap only
// guards structures broken by hand.
template <class Visit, class OpenEnd>
void walk_fan(const BDSMesh& m, std::size_t v, Visit&& visit, OpenEnd&& open_end) {
    // A vertex with no anchor has an empty fan.
    const std::size_t s = m.vertices[v].half_edge;
    if (s == NONE) return;
    const auto& he = m.half_edges;
    const std::size_t cap = he.size();
    std::size_t count = 0;
    std::size_t h = s;
    while (true) {
        visit(h);
        ++count;
        const std::size_t p = he[h].prev;
        // prev of a half-edge leaving v ends at v, so its twin is the next half-edge leaving v.
        const std::size_t t = he[p].twin;
        if (t == NONE) {
            open_end(p);
            break;
        }
        // Returns without the reverse walk: a closed fan has been seen in full.
        if (t == s || count > cap) return;
        h = t;
    }
    // The twin of s arrives at v; its next leaves v on the other side of s.
    h = he[s].twin;
    while (h != NONE && count <= cap) {
        h = he[h].next;
        // Meeting s again means the reverse walk has closed on the first one.
        if (h == s) break;
        visit(h);
        ++count;
        h = he[h].twin;
        if (h == s) break;
    }
}

}  // namespace

std::vector<std::size_t> BDSMesh::vertex_half_edges(std::size_t v) const {
    std::vector<std::size_t> out;
    // Nothing extra is recorded at an open end: the half-edges visited are exactly the fan.
    walk_fan(*this, v, [&](std::size_t h) { out.push_back(h); }, [](std::size_t) {});
    return out;
}

std::vector<std::size_t> BDSMesh::vertex_neighbors(std::size_t v) const {
    std::vector<std::size_t> out;
    // Builds the neighbour list that the far-side vertex is deduplicated against.
    UniqueList far_side(out);
    walk_fan(
        *this, v, [&](std::size_t h) { out.push_back(destination(h)); },
        // The far corner of the last face closes the fan on this side.
        [&](std::size_t p) { far_side.push(half_edges[p].origin); });
    return out;
}

std::vector<std::size_t> BDSMesh::vertex_faces(std::size_t v) const {
    std::vector<std::size_t> out;
    UniqueList list(out);
    // Faces are deduplicated because a degenerate face with v at two corners has two half-edges
    // leaving v.
    for (std::size_t h : vertex_half_edges(v)) {
        const std::size_t f = half_edges[h].face;
        if (f == NONE || faces[f].deleted) continue;
        list.push(f);
    }
    return out;
}

std::array<std::size_t, 3> BDSMesh::face_vertices(std::size_t f) const {
    // Corners come back in the face's own next order, starting at its stored half-edge.
    const std::size_t h0 = faces[f].half_edge;
    const std::size_t h1 = half_edges[h0].next;
    const std::size_t h2 = half_edges[h1].next;
    return {half_edges[h0].origin, half_edges[h1].origin, half_edges[h2].origin};
}

std::string check_bds_mesh(const BDSMesh& mesh, bool require_ccw) {
    const std::size_t nv = mesh.vertices.size();
    const std::size_t nh = mesh.half_edges.size();
    const std::size_t nf = mesh.faces.size();
    const auto at = [](const char* what, std::size_t i) { return std::string(what) + " " + std::to_string(i) + ": "; };
    // Checked first, since the face loop below indexes half-edges 3f..3f+2 directly.
    if (nh != 3 * nf) return "half-edge count is not three per face";
    for (std::size_t v = 0; v < nv; ++v) {
        if (mesh.vertices[v].id != v) return at("vertex", v) + "id differs from position";
    }
    for (std::size_t f = 0; f < nf; ++f) {
        const BDSFace& face = mesh.faces[f];
        if (face.id != f) return at("face", f) + "id differs from position";
        if (face.half_edge != 3 * f) return at("face", f) + "does not own half-edges 3f..3f+2";
        std::size_t h = face.half_edge;
        for (int i = 0; i < 3; ++i) {
            const BDSHalfEdge& he = mesh.half_edges[h];
            if (he.face != f) return at("half-edge", h) + "belongs to another face";
            if (he.next >= nh || he.prev >= nh) return at("half-edge", h) + "next/prev out of range";
            if (mesh.half_edges[he.next].prev != h) return at("half-edge", h) + "prev(next) is not itself";
            if (he.origin >= nv) return at("half-edge", h) + "origin out of range";
            h = he.next;
        }
        if (h != face.half_edge) return at("face", f) + "next does not cycle in three steps";
    }
    for (std::size_t h = 0; h < nh; ++h) {
        const BDSHalfEdge& he = mesh.half_edges[h];
        if (he.id != h) return at("half-edge", h) + "id differs from position";
        // he.face is in range here: with three half-edges per face, the face loop already matched
        // every half-edge to its owner.
        const bool live = !mesh.faces[he.face].deleted;
        if (he.twin == NONE) {
            // Twinless half-edges of deleted faces are expected, so only live ones need flagged
            // ends.
            if (live && (!mesh.vertices[he.origin].on_boundary || !mesh.vertices[mesh.destination(h)].on_boundary)) {
                return at("half-edge", h) + "boundary half-edge with an end not flagged on_boundary";
            }
            continue;
        }
        if (!live) return at("half-edge", h) + "deleted face keeps a twin";
        if (he.twin >= nh) return at("half-edge", h) + "twin out of range";
        const BDSHalfEdge& tw = mesh.half_edges[he.twin];
        if (tw.twin != h) return at("half-edge", h) + "twin is not symmetric";
        if (mesh.faces[tw.face].deleted) return at("half-edge", h) + "twin lies in a deleted face";
        if (tw.origin != mesh.destination(h) || mesh.destination(tw.id) != he.origin) {
            return at("half-edge", h) + "twin does not run the opposite way";
        }
    }
    std::vector<std::vector<std::size_t>> incident(nv);
    for (std::size_t f = 0; f < nf; ++f) {
        if (mesh.faces[f].deleted) continue;
        const auto c = mesh.face_vertices(f);
        // The negated comparison also rejects a zero or NaN area.
        if (require_ccw && !(signed_area_uv(mesh.vertices, c[0], c[1], c[2]) > 0.0)) {
            return at("face", f) + "is not counter-clockwise";
        }
        // A face repeating v adds it twice in a row; faces are visited in ascending order, so each
        // list is already sorted.
        for (std::size_t v : c) incident[v].push_back(f);
    }
    for (std::size_t v = 0; v < nv; ++v) {
        const std::size_t h = mesh.vertices[v].half_edge;
        if (h == NONE) {
            if (!incident[v].empty()) return at("vertex", v) + "used by a live face but has no half-edge";
            continue;
        }
        if (h >= nh) return at("vertex", v) + "half_edge out of range";
        if (mesh.half_edges[h].origin != v) return at("vertex", v) + "half_edge does not leave it";
        if (mesh.faces[mesh.half_edges[h].face].deleted) return at("vertex", v) + "half_edge lies in a deleted face";
        std::vector<std::size_t> ring = mesh.vertex_faces(v);
        std::sort(ring.begin(), ring.end());
        std::vector<std::size_t> expect = incident[v];
        // unique without sort is enough because the incident lists are built in ascending face
        // order.
        expect.erase(std::unique(expect.begin(), expect.end()), expect.end());
        // Unequal sets also catch rings split by non-manifold edges, where the walk stops before
        // reaching every face.
        if (ring != expect) return at("vertex", v) + "ring walk does not reach every live face around it";
    }
    return {};
}

}  // namespace tessara::meshadapt
