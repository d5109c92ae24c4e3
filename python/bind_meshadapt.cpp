// MeshAdapt entry points: whole face, many faces on the pool, and the
// incremental init/step pair that keeps the mesh as plain lists between calls.
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "core/meshadapt/driver.hpp"

namespace tessara::python {

namespace {

// Reads a size field after the dict check. An unreadable grid (nu or nv 0,
// lists shorter than nu * nv) is rejected here: interpolation in it gives
// NaN targets, whose edges all count as too long, so every iteration would
// split every interior edge and the mesh would grow fourfold per iteration.
SizeField read_field(py::handle obj, const char* not_dict_message) {
    // The dict check comes first so that a non-dict raises ValueError with the caller's wording,
    // rather than the TypeError parse_size_field would raise for the same input.
    if (!PyDict_Check(obj.ptr())) throw py::value_error(not_dict_message);
    // parse_size_field raises KeyError naming the first of the ten required keys that is absent.
    // The optional grids target_h1, target_h2 and curvature_angle become empty when missing or
    // unreadable, instead of failing.
    SizeField sf = parse_size_field(obj);
    sf.validate();
    return sf;
}

// Only the iteration count comes from Python; the collapse and split thresholds are the same for
// every entry point that runs iterations.
meshadapt::MeshAdaptParams params_for(std::size_t max_iterations) {
    meshadapt::MeshAdaptParams p;
    p.max_iterations = max_iterations;
    p.collapse_threshold = 0.7;
    p.split_threshold = 1.4;
    return p;
}

// This (uv_vertices, triangles) shape is exactly what meshadapt_face_step_py takes as its first
// two arguments. An init result, or the first two items of a step result, can therefore be fed
// straight back in.
py::tuple to_python(const meshadapt::UvMesh& mesh) {
    return py::make_tuple(uv_list(mesh.vertices), tri_list(mesh.triangles));
}

// These docstrings pass through doc(), which prefixes the name, the signature and a "--" separator
// line so that Python can read the signature.
const char* const kFaceDoc =
    "Mesh a parametric surface face using the MeshAdapt algorithm.\n\n"
    "Takes a boundary polygon in UV space (a list of [u, v] pairs), a size field\n"
    "dictionary and an optional ``max_iterations`` count, and returns\n"
    "``(uv_vertices, triangles)`` as a tuple of two lists.\n\n"
    "The size field needs the keys ``nu``, ``nv``, ``u_min``, ``u_max``, ``v_min``,\n"
    "``v_max``, ``target_h``, ``metric_e``, ``metric_f`` and ``metric_g``.";

const char* const kParallelDoc =
    "Mesh multiple parametric faces in parallel with MeshAdapt on the thread pool.\n\n"
    "Each input is a ``(boundary_uv, size_field_dict)`` pair; returns a list of\n"
    "``(uv_vertices, triangles)`` tuples in the same order.\n\n"
    "The work runs in parallel on native threads.";

const char* const kInitDoc =
    "Build the initial CDT mesh for incremental MeshAdapt.\n\n"
    "Takes a boundary polygon in UV space and a size field dictionary and returns\n"
    "``(uv_vertices, triangles)`` ready for iterative refinement with\n"
    "``meshadapt_face_step_py``.";

const char* const kStepDoc =
    "Run one MeshAdapt iteration on a mesh given as flat arrays.\n\n"
    "Converts the input arrays to the internal half-edge structure, runs one split,\n"
    "collapse, swap and smooth pass and exports back.\n\n"
    "Returns ``(new_vertices, new_triangles, changed)`` where ``changed`` is True if\n"
    "any topology modifications were made.";

}  // namespace

void register_meshadapt(py::module_& m) {
    m.def(
        "meshadapt_face",
        [](py::object boundary_uv, py::object size_field, py::object max_iterations) {
            return guarded("meshadapt_face", "the MeshAdapt mesh", [&] {
                const std::vector<Uv> boundary = to_uv_list(boundary_uv, "boundary_uv");
                // Boundary and count are converted before the size field, so their errors are
                // reported first.
                const std::size_t iterations = to_usize(max_iterations, "max_iterations");
                const SizeField sf = read_field(size_field, "size_field must be a dict");
                return to_python(meshadapt::mesh_face_meshadapt(boundary, sf, params_for(iterations)));
            });
        },
        py::arg("boundary_uv"), py::arg("size_field"), py::arg("max_iterations") = 10,
        doc("meshadapt_face", "(boundary_uv, size_field, max_iterations=10)", kFaceDoc).c_str());

    m.def(
        "meshadapt_faces_parallel",
        [](py::object inputs, py::object max_iterations) {
            return guarded("meshadapt_faces_parallel", "the MeshAdapt meshes", [&] {
                // Works in two passes. The first converts every boundary and keeps each size field
                // as an owned reference, because the snapshot for_each_item reads from is released
                // when it returns. The second pass parses the fields.
                std::vector<std::pair<std::vector<Uv>, py::object>> items;
                for_each_item(inputs, "inputs", [&](py::handle item, std::size_t) {
                    // Each input must be an actual tuple of length 2: a list [boundary, field]
                    // raises TypeError, and a tuple of another length raises ValueError.
                    const py::tuple pair = to_tuple(item, 2, "inputs");
                    items.emplace_back(to_uv_list(pair[0], "inputs"), py::reinterpret_borrow<py::object>(pair[1]));
                });
                const std::size_t iterations = to_usize(max_iterations, "max_iterations");
                std::vector<std::pair<std::vector<Uv>, SizeField>> faces;
                faces.reserve(items.size());
                // Any unreadable field aborts the whole call before meshing starts, so no partial
                // results are returned.
                for (auto& [boundary, field] : items) {
                    faces.emplace_back(std::move(boundary), read_field(field, "each size_field must be a dict"));
                }
                // Everything the pool threads read is a core record by now.
                const std::vector<meshadapt::UvMesh> results =
                    meshadapt::mesh_faces_meshadapt_parallel(faces, params_for(iterations));
                // Results come back in input order and are converted to Python lists only here,
                // after the pool call has returned.
                py::list out;
                for (const auto& r : results) out.append(to_python(r));
                return out;
            });
        },
        py::arg("inputs"), py::arg("max_iterations") = 10,
        doc("meshadapt_faces_parallel", "(inputs, max_iterations=10)", kParallelDoc).c_str());

    m.def(
        "meshadapt_face_init",
        [](py::object boundary_uv, py::object size_field) {
            return guarded("meshadapt_face_init", "the initial mesh", [&] {
                const std::vector<Uv> boundary = to_uv_list(boundary_uv, "boundary_uv");
                const SizeField sf = read_field(size_field, "size_field must be a dict");
                // Init takes no iteration count; it only builds the starting mesh that steps then
                // refine.
                return to_python(meshadapt::meshadapt_init(boundary, sf));
            });
        },
        py::arg("boundary_uv"), py::arg("size_field"),
        doc("meshadapt_face_init", "(boundary_uv, size_field)", kInitDoc).c_str());

    m.def(
        "meshadapt_face_step_py",
        [](py::object vertices_uv, py::object triangles, py::object size_field, py::object max_iterations) {
            return guarded("meshadapt_face_step_py", "the MeshAdapt mesh", [&] {
                const std::vector<Uv> vertices = to_uv_list(vertices_uv, "vertices_uv");
                const std::vector<Tri> tris = to_tri_list(triangles, "triangles");
                const std::size_t iterations = to_usize(max_iterations, "max_iterations");
                const SizeField sf = read_field(size_field, "size_field must be a dict");
                // The mesh crosses into Python as plain lists, so each call rebuilds the internal
                // structure from them; the changed flag tells whether another step altered
                // anything.
                const meshadapt::StepResult r = meshadapt::meshadapt_face_step(vertices, tris, sf, params_for(iterations));
                // py::bool_ makes changed a real Python bool rather than an int.
                return py::make_tuple(uv_list(r.vertices), tri_list(r.triangles), py::bool_(r.changed));
            });
        },
        py::arg("vertices_uv"), py::arg("triangles"), py::arg("size_field"), py::arg("max_iterations") = 10,
        doc("meshadapt_face_step_py", "(vertices_uv, triangles, size_field, max_iterations=10)", kStepDoc).c_str());
}

}  // namespace tessara::python
