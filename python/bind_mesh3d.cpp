// optimize_mesh_3d and collapse_periodic_mesh_3d. A triangle index beyond the
// vertex list surfaces as IndexError (the core raises std::out_of_range).
#include "bindings.hpp"
#include "convert.hpp"
#include "core/mesh3d/optimize.hpp"

namespace tessara::python {

namespace {

// Packs a core result as (vertices, triangles): each vertex becomes a new [x, y, z] list of floats
// and each triangle an [i, j, k] list of ints. Both functions below return this tuple.
py::tuple result(const mesh3d::Mesh3DResult& r) {
    return py::make_tuple(vec3_list(r.vertices), tri_list(r.triangles));
}

}  // namespace

// Each lambda takes its arguments as plain py::object, so the converters of convert.hpp decide
// what is accepted (lists, tuples, numpy arrays) and name the offending argument in their
// TypeError.
void register_mesh3d(py::module_& m) {
    m.def(
        "optimize_mesh_3d",
        [](py::object vertices, py::object triangles, py::object target_h, py::object num_boundary_vertices,
           py::object passes, py::object collapse_ratio) {
            return guarded("optimize_mesh_3d", "the optimised mesh", [&] {
                mesh3d::Mesh3DOptInput in;
                // Arguments convert in signature order, so when several inputs are malformed the
                // error names the earliest one.
                in.vertices = to_vec3_list(vertices, "vertices");
                in.triangles = to_tri_list(triangles, "triangles");
                in.target_h = to_f64_list(target_h, "target_h");
                in.num_boundary_vertices = to_usize(num_boundary_vertices, "num_boundary_vertices");
                in.passes = to_usize(passes, "passes");
                in.collapse_ratio = to_f64(collapse_ratio, "collapse_ratio");
                // target_h holds one target edge length per vertex and is checked only after every
                // conversion has succeeded. For example, 4 vertices with 3 lengths raise
                // ValueError "target_h length (3) must match vertices length (4)". Triangle
                // indices are not checked here.
                if (in.target_h.size() != in.vertices.size()) {
                    throw py::value_error("target_h length (" + std::to_string(in.target_h.size()) +
                                          ") must match vertices length (" + std::to_string(in.vertices.size()) +
                                          ")");
                }
                return result(mesh3d::optimize_mesh_3d(in));
            });
        },
        py::arg("vertices"), py::arg("triangles"), py::arg("target_h"), py::arg("num_boundary_vertices"),
        py::arg("passes") = 3, py::arg("collapse_ratio") = 0.3,
        doc("optimize_mesh_3d", "(vertices, triangles, target_h, num_boundary_vertices, passes=3, collapse_ratio=0.3)",
            "Optimize a 3D triangle mesh by collapsing short edges and swapping for quality.\n"
            "\n"
            "Takes 3D vertices, triangles, a per-vertex target edge length array,\n"
            "the number of boundary vertices (which won't be collapsed), and the\n"
            "number of optimisation passes.\n"
            "Returns (new_vertices, new_triangles).")
            .c_str());

    m.def(
        "collapse_periodic_mesh_3d",
        [](py::object vertices, py::object triangles, py::object passes, py::object collapse_ratio) {
            // Unlike optimize_mesh_3d, this takes no per-vertex targets and no boundary count, and
            // its collapse_ratio defaults to 0.7 rather than 0.3.
            return guarded("collapse_periodic_mesh_3d", "the collapsed mesh", [&] {
                mesh3d::CollapsePeriodicInput in;
                in.vertices = to_vec3_list(vertices, "vertices");
                in.triangles = to_tri_list(triangles, "triangles");
                in.passes = to_usize(passes, "passes");
                in.collapse_ratio = to_f64(collapse_ratio, "collapse_ratio");
                // Per the docstring, the threshold is relative to the mesh's median edge length: a
                // median of 2.0 with collapse_ratio 0.7 collapses edges shorter than 1.4.
                return result(mesh3d::collapse_periodic_mesh_3d(in));
            });
        },
        py::arg("vertices"), py::arg("triangles"), py::arg("passes") = 3, py::arg("collapse_ratio") = 0.7,
        doc("collapse_periodic_mesh_3d", "(vertices, triangles, passes=3, collapse_ratio=0.7)",
            "Collapse-only 3D mesh optimizer for periodic surfaces.\n"
            "\n"
            "Collapses edges shorter than collapse_ratio * median_edge_length without\n"
            "any splitting, swapping or smoothing; the surviving vertex stays at its\n"
            "original position (no midpoint movement).\n"
            "Returns (new_vertices, new_triangles).")
            .c_str());
}

}  // namespace tessara::python
