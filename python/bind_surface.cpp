// Python entry points of the surface repair tools: each converts its
// arguments in signature order, calls one core operation and converts the
// result. Index errors of the core (utils::IndexError, a std::out_of_range)
// reach Python as IndexError.
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "core/utils/holes.hpp"
#include "core/utils/manifold.hpp"
#include "core/utils/merge.hpp"
#include "core/utils/orient.hpp"
#include "core/utils/pole_fan.hpp"
#include "core/utils/refine_surface.hpp"
#include "core/utils/wire.hpp"

namespace tessara::python {

namespace {

// Shapes a merge as (new_vertices, remap), where remap[old_index] is that vertex's index in
// new_vertices.
py::tuple merge_result(const utils::MergeResult& r) {
    return py::make_tuple(vec3_list(r.vertices), usize_list(r.remap));
}

// Shapes a surface mesh as (new_vertices, new_triangles) for the functions that return both.
py::tuple mesh_result(const utils::SurfaceMesh& m) {
    return py::make_tuple(vec3_list(m.vertices), tri_list(m.triangles));
}

// A dict (or subclass) of non-negative int keys.
template <class F>
void for_each_int_key(py::handle obj, const char* arg, F&& f) {
    // Keys go through to_usize: a negative key raises OverflowError, a float or str key raises
    // TypeError naming arg, and True reads as 1. for_each_dict_item walks a copied item list, so a
    // callback that changes the dict does not disturb the walk.
    for_each_dict_item(obj, arg, [&](py::handle key, py::handle value) { f(to_usize(key, arg), value); });
}

utils::SolidFaceTriangles to_solid_faces(py::handle obj, const char* arg) {
    // Reads dict[solid_id, dict[face_id, triangles]]; errors at every level are reported under the
    // same argument name.
    utils::SolidFaceTriangles out;
    for_each_int_key(obj, arg, [&](std::size_t solid, py::handle faces) {
        // operator[] creates the solid's entry before its faces are read, so a solid mapped to an
        // empty dict still appears in the result with no faces.
        utils::FaceTriangles& dst = out[solid];
        for_each_int_key(faces, arg, [&](std::size_t face, py::handle tris) {
            dst[face] = to_tri_list(tris, arg);
        });
    });
    return out;
}

// Rebuilds the same two-level shape with int keys, the inverse of to_solid_faces.
py::dict solid_faces_dict(const utils::SolidFaceTriangles& grouping) {
    py::dict out;
    for (const auto& [solid, faces] : grouping) {
        py::dict inner;
        for (const auto& [face, tris] : faces) inner[py::int_(face)] = tri_list(tris);
        out[py::int_(solid)] = std::move(inner);
    }
    return out;
}

// Each range must be a real tuple (start, end); a list raises TypeError.
std::vector<std::pair<std::size_t, std::size_t>> to_face_ranges(py::handle obj, const char* arg) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for_each_item(obj, arg, [&](py::handle item, std::size_t) {
        const py::tuple t = to_tuple(item, 2, arg);
        // start is read into its own variable so that t[0] converts before t[1]. C++ leaves the
        // evaluation order of function arguments unspecified, and this keeps the reported error
        // the same on every compiler.
        const std::size_t start = to_usize(t[0], arg);
        out.emplace_back(start, to_usize(t[1], arg));
    });
    return out;
}

// Each row entry is a tuple (u, vertex index).
std::vector<std::pair<double, std::size_t>> to_boundary_row(py::handle obj, const char* arg) {
    std::vector<std::pair<double, std::size_t>> out;
    for_each_item(obj, arg, [&](py::handle item, std::size_t) {
        const py::tuple t = to_tuple(item, 2, arg);
        // For the same ordering reason as in to_face_ranges, u converts before the index.
        const double u = to_f64(t[0], arg);
        out.emplace_back(u, to_usize(t[1], arg));
    });
    return out;
}

// Each edge is its own list of [u, v] pairs; an empty edge yields an empty polyline.
std::vector<std::vector<Uv>> to_polylines(py::handle obj, const char* arg) {
    std::vector<std::vector<Uv>> out;
    for_each_item(obj, arg, [&](py::handle item, std::size_t) { out.push_back(to_uv_list(item, arg)); });
    return out;
}

}  // namespace

// Every function converts its arguments in signature order inside guarded, calls one core
// operation and converts the result, so the core never sees a Python object.
void register_surface(py::module_& m) {
    m.def(
        "remap_tris",
        [](py::object triangles, py::object remap, py::object dedup, py::object flip) {
            return guarded("remap_tris", "the remapped triangles", [&] {
                const auto t = to_tri_list(triangles, "triangles");
                const auto r = to_usize_list(remap, "remap");
                // dedup and flip accept only real bools: 0, 1 or a numpy bool raise TypeError.
                const bool d = to_bool(dedup, "dedup");
                const bool f = to_bool(flip, "flip");
                return tri_list(utils::remap_tris(t, r, d, f));
            });
        },
        py::arg("triangles"), py::arg("remap"), py::arg("dedup") = false, py::arg("flip") = false,
        doc("remap_tris", "(triangles, remap, dedup=False, flip=False)",
            "Remap triangle indices, filtering degenerates and optionally deduplicating.")
            .c_str());

    m.def(
        "bbox_diagonal",
        [](py::object vertices) {
            // Returns the core's double, which pybind11 casts to a Python float.
            return guarded("bbox_diagonal", "the vertex list",
                           [&] { return utils::bbox_diagonal(to_vec3_list(vertices, "vertices")); });
        },
        py::arg("vertices"),
        doc("bbox_diagonal", "(vertices)", "Compute the bounding-box diagonal of a list of 3D vertices.").c_str());

    m.def(
        "collect_wire_uv",
        [](py::object edges, py::object reversed) {
            return guarded("collect_wire_uv", "the wire points", [&] {
                // edges and reversed are read independently, and their lengths are not compared
                // here.
                const auto e = to_polylines(edges, "edges");
                const auto r = to_bool_list(reversed, "reversed");
                return uv_list(utils::collect_wire_uv(e, r));
            });
        },
        py::arg("edges"), py::arg("reversed"),
        doc("collect_wire_uv", "(edges, reversed)",
            "Collect UV points from boundary edges, deduplicating shared endpoints.")
            .c_str());

    m.def(
        "merge_vertices_with_remap",
        [](py::object vertices, py::object tol) {
            return guarded("merge_vertices_with_remap", "the merged vertices", [&] {
                const auto v = to_vec3_list(vertices, "vertices");
                // None becomes an empty optional, for which the core derives the tolerance from
                // the bounding-box diagonal; any other value must convert to float.
                const auto t = to_opt_f64(tol, "tol");
                return merge_result(utils::merge_vertices_with_remap(v, t));
            });
        },
        py::arg("vertices"), py::arg("tol") = py::none(),
        doc("merge_vertices_with_remap", "(vertices, tol=None)",
            "Merge duplicate 3D vertices, returning (new_vertices, remap_list).\n\n"
            "remap_list[old_index] is the vertex's index in the compacted new_vertices.\n"
            "A tol of None computes the tolerance from the bounding-box diagonal.")
            .c_str());

    m.def(
        "merge_vertices_between_faces",
        [](py::object vertices, py::object face_ranges, py::object tol) {
            return guarded("merge_vertices_between_faces", "the merged vertices", [&] {
                const auto v = to_vec3_list(vertices, "vertices");
                // face_ranges gives one (start, end) pair per face; only vertices from different
                // faces may merge.
                const auto ranges = to_face_ranges(face_ranges, "face_ranges");
                const auto t = to_opt_f64(tol, "tol");
                return merge_result(utils::merge_vertices_between_faces(v, ranges, t));
            });
        },
        py::arg("vertices"), py::arg("face_ranges"), py::arg("tol") = py::none(),
        doc("merge_vertices_between_faces", "(vertices, face_ranges, tol=None)",
            "Merge vertices from DIFFERENT faces only (preserves within-face topology).\n\n"
            "face_ranges is a list of (start, end) pairs, one per face.\n"
            "Returns (new_vertices, remap_list).")
            .c_str());

    m.def(
        "merge_vertices",
        [](py::object vertices, py::object triangles, py::object tol) {
            return guarded("merge_vertices", "the merged mesh", [&] {
                const auto v = to_vec3_list(vertices, "vertices");
                // Merging, remapping and degenerate filtering all happen in one core call, and the
                // result carries both the new vertices and the rewritten triangles.
                const auto tris = to_tri_list(triangles, "triangles");
                const auto t = to_opt_f64(tol, "tol");
                return mesh_result(utils::merge_vertices(v, tris, t));
            });
        },
        py::arg("vertices"), py::arg("triangles"), py::arg("tol") = py::none(),
        doc("merge_vertices", "(vertices, triangles, tol=None)",
            "Merge duplicate 3D vertices and remap triangle indices.\n\n"
            "Thin wrapper: merge + remap + filter degenerates.")
            .c_str());

    m.def(
        "fix_normals_bfs",
        [](py::object vertices, py::object triangles_by_solid_by_face) {
            return guarded("fix_normals_bfs", "the oriented triangles", [&] {
                const auto v = to_vec3_list(vertices, "vertices");
                // The nested dict is flattened into the core's grouping and rebuilt on return with
                // the same solid and face ids.
                const auto grouping = to_solid_faces(triangles_by_solid_by_face, "triangles_by_solid_by_face");
                return solid_faces_dict(utils::fix_normals_bfs(v, grouping));
            });
        },
        py::arg("vertices"), py::arg("triangles_by_solid_by_face"),
        doc("fix_normals_bfs", "(vertices, triangles_by_solid_by_face)",
            "Fix triangle winding using BFS edge propagation + signed volume.\n\n"
            "Input and output: dict[solid_id, dict[face_id, list of [i, j, k]]].")
            .c_str());

    m.def(
        "fill_boundary_holes",
        [](py::object vertices, py::object triangles) {
            return guarded("fill_boundary_holes", "the filled triangles", [&] {
                const auto v = to_vec3_list(vertices, "vertices");
                const auto t = to_tri_list(triangles, "triangles");
                // Only triangles come back; the fans reuse existing loop vertices, so the caller's
                // vertex list stays the one to index with.
                return tri_list(utils::fill_boundary_holes(v, t));
            });
        },
        py::arg("vertices"), py::arg("triangles"),
        doc("fill_boundary_holes", "(vertices, triangles)",
            "Fill boundary holes in a triangle mesh using fan triangulation.\n\n"
            "Finds boundary edges (edges with exactly 1 adjacent triangle),\n"
            "traces directed boundary loops following triangle winding, and\n"
            "fills each loop with fan triangles from the first vertex.\n\n"
            "Returns the original triangles plus any new hole-filling triangles.")
            .c_str());

    m.def(
        "close_open_edges",
        [](py::object vertices, py::object triangles) {
            return guarded("close_open_edges", "the closed triangles", [&] {
                const auto v = to_vec3_list(vertices, "vertices");
                const auto t = to_tri_list(triangles, "triangles");
                // As with fill_boundary_holes, only triangles are returned, and the bridging
                // triangles join vertices already in the list.
                return tri_list(utils::close_open_edges(v, t));
            });
        },
        py::arg("vertices"), py::arg("triangles"),
        doc("close_open_edges", "(vertices, triangles)",
            "Close open edges by greedily adding bridging triangles.\n\n"
            "For each open edge, finds a common open-edge neighbor of both endpoints\n"
            "and adds a triangle to close the gap.  More robust than fill_boundary_holes\n"
            "for complex boundary patterns from periodic seam stitching.")
            .c_str());

    m.def(
        "refine_surface_to_edge_length",
        [](py::object vertices, py::object triangles, py::object max_edge_length) {
            return guarded("refine_surface_to_edge_length", "the refined mesh", [&] {
                const auto v = to_vec3_list(vertices, "vertices");
                const auto t = to_tri_list(triangles, "triangles");
                // max_edge_length is converted like any float; its sign and size are left to the
                // core.
                const double limit = to_f64(max_edge_length, "max_edge_length");
                return mesh_result(utils::refine_surface_to_edge_length(v, t, limit));
            });
        },
        py::arg("vertices"), py::arg("triangles"), py::arg("max_edge_length"),
        doc("refine_surface_to_edge_length", "(vertices, triangles, max_edge_length)",
            "Refine a triangle mesh so no edge exceeds max_edge_length.\n\n"
            "Iteratively splits long edges by inserting midpoints.\n"
            "Returns (new_vertices, new_triangles).")
            .c_str());

    m.def(
        "merge_boundary_only_3d",
        [](py::object vertices, py::object n_boundary) {
            return guarded("merge_boundary_only_3d", "the merged vertices", [&] {
                const auto v = to_vec3_list(vertices, "vertices");
                // Vertices below n_boundary may merge by proximity, while the rest keep their own
                // slots; the remap list still has one entry per input vertex.
                const std::size_t nb = to_usize(n_boundary, "n_boundary");
                return merge_result(utils::merge_boundary_only_3d(v, nb));
            });
        },
        py::arg("vertices"), py::arg("n_boundary"),
        doc("merge_boundary_only_3d", "(vertices, n_boundary)",
            "Merge only boundary vertices (indices 0..n_boundary) by 3D proximity.\n\n"
            "Interior vertices are never merged, preserving CDT topology.\n"
            "Returns (new_vertices, remap_list) with remap_list[old] the new index.")
            .c_str());

    m.def(
        "cleanup_non_manifold",
        [](py::object vertices, py::object triangles) {
            return guarded("cleanup_non_manifold", "the cleaned triangles", [&] {
                const auto v = to_vec3_list(vertices, "vertices");
                const auto t = to_tri_list(triangles, "triangles");
                // Runs the whole cleanup chain in one core call and returns only triangles, which
                // still index the caller's vertex list.
                return tri_list(utils::cleanup_non_manifold(v, t));
            });
        },
        py::arg("vertices"), py::arg("triangles"),
        doc("cleanup_non_manifold", "(vertices, triangles)",
            "Combined mesh cleanup: dedup + non-manifold removal + hole fill + edge close.\n\n"
            "Iteratively cleans the mesh topology until manifold or max iterations.")
            .c_str());

    m.def(
        "add_multi_ring_pole_fan",
        [](py::object verts_uv, py::object tris, py::object boundary_row, py::object u0, py::object u1,
           py::object v_pole, py::object v_boundary, py::object pole_at_top) {
            return guarded("add_multi_ring_pole_fan", "the pole fan", [&] {
                // verts and triangles are non-const copies because the core extends them in place.
                // The caller's Python lists are never touched; the updated copies are returned
                // instead.
                auto verts = to_uv_list(verts_uv, "verts_uv");
                auto triangles = to_tri_list(tris, "tris");
                const auto row = to_boundary_row(boundary_row, "boundary_row");
                const double a = to_f64(u0, "u0");
                const double b = to_f64(u1, "u1");
                const double vp = to_f64(v_pole, "v_pole");
                const double vb = to_f64(v_boundary, "v_boundary");
                // pole_at_top must be a real bool; 0 or 1 raise TypeError.
                const bool top = to_bool(pole_at_top, "pole_at_top");
                utils::add_multi_ring_pole_fan(verts, triangles, row, a, b, vp, vb, top);
                // The result has the same (verts_uv, tris) shape as the arguments, so it can be
                // passed back in for another fan.
                return py::make_tuple(uv_list(verts), tri_list(triangles));
            });
        },
        py::arg("verts_uv"), py::arg("tris"), py::arg("boundary_row"), py::arg("u0"), py::arg("u1"),
        py::arg("v_pole"), py::arg("v_boundary"), py::arg("pole_at_top"),
        doc("add_multi_ring_pole_fan", "(verts_uv, tris, boundary_row, u0, u1, v_pole, v_boundary, pole_at_top)",
            "Add a 2-ring pole fan between a pole and boundary row in UV space.\n\n"
            "Returns the updated (verts_uv, tris).")
            .c_str());
}

}  // namespace tessara::python
