// VolumeInput, VolumeOutput and mesh_volume: value-semantics wrappers over the
// volume mesher's core records.
#include "bindings.hpp"
#include "convert.hpp"

#include "core/volume/volume.hpp"

namespace tessara::python {

namespace {

// Holds the core input by value. Each getter builds a fresh Python list, so editing a returned
// list changes nothing; only assigning the property does.
struct PyVolumeInput {
    volume::VolumeInput in;
};

// Wraps a finished core output; its properties have no setters, so it is read-only from Python.
struct PyVolumeOutput {
    volume::VolumeOutput out;
};

}  // namespace

void register_volume(py::module_& m) {
    // Both classes are registered before mesh_volume, whose result py::cast needs the VolumeOutput
    // type to exist.
    py::class_<PyVolumeInput> input(m, "VolumeInput");
    set_class_doc(input, "VolumeInput", "(boundary_vertices, boundary_triangles, target_edge_length)",
                  "Input for volume (tetrahedral) meshing.");
    // The factory converts all three arguments inside guarded and returns the wrapper by value, so
    // a failed conversion leaves no half-built object.
    input.def(py::init([](py::object vertices, py::object triangles, py::object h) {
                  return guarded("VolumeInput", "the boundary lists", [&] {
                      PyVolumeInput v;
                      v.in.boundary_vertices = to_vec3_list(vertices, "boundary_vertices");
                      v.in.boundary_triangles = to_tri_list(triangles, "boundary_triangles");
                      v.in.target_edge_length = to_f64(h, "target_edge_length");
                      return v;
                  });
              }),
              py::arg("boundary_vertices"), py::arg("boundary_triangles"), py::arg("target_edge_length"),
              "__init__(self, boundary_vertices, boundary_triangles, target_edge_length)\n--\n\n");
    // Each setter converts the whole new value before assigning it, so a malformed assignment
    // raises and the previous value stays.
    add_property(input, "boundary_vertices",
                 py::cpp_function([](const PyVolumeInput& v) { return vec3_list(v.in.boundary_vertices); }),
                 py::cpp_function([](PyVolumeInput& v, py::object x) {
                     v.in.boundary_vertices = to_vec3_list(x, "boundary_vertices");
                 }));
    add_property(input, "boundary_triangles",
                 py::cpp_function([](const PyVolumeInput& v) { return tri_list(v.in.boundary_triangles); }),
                 py::cpp_function([](PyVolumeInput& v, py::object x) {
                     v.in.boundary_triangles = to_tri_list(x, "boundary_triangles");
                 }));
    add_property(input, "target_edge_length",
                 py::cpp_function([](const PyVolumeInput& v) { return v.in.target_edge_length; }),
                 py::cpp_function([](PyVolumeInput& v, py::object x) {
                     v.in.target_edge_length = to_f64(x, "target_edge_length");
                 }));

    py::class_<PyVolumeOutput> output(m, "VolumeOutput");
    set_class_doc(output, "VolumeOutput", nullptr, "Output from volume meshing.");
    // Passing no setter makes the property read-only, and add_property gives every property a
    // deleter that raises AttributeError.
    add_property(output, "interior_vertices",
                 py::cpp_function([](const PyVolumeOutput& o) { return vec3_list(o.out.interior_vertices); }));
    add_property(output, "tetrahedra",
                 py::cpp_function([](const PyVolumeOutput& o) { return tet_list(o.out.tetrahedra); }));
    // The stats become a new dict of four counts on each access.
    add_property(output, "boundary_recovery_stats", py::cpp_function([](const PyVolumeOutput& o) {
                     const auto& s = o.out.boundary_recovery_stats;
                     py::dict d;
                     d["edges_recovered"] = s.edges_recovered;
                     d["faces_recovered"] = s.faces_recovered;
                     d["edges_failed"] = s.edges_failed;
                     d["faces_failed"] = s.faces_failed;
                     return d;
                 }));

    m.def(
        "mesh_volume",
        [](py::object input) {
            return guarded("mesh_volume", "the tetrahedral mesh", [&] {
                // The core record is copied out of the wrapper into a local, so the core works on
                // its own input rather than on the Python object's state.
                const volume::VolumeInput in = to_instance<PyVolumeInput>(input, "input", "VolumeInput").in;
                // Each call wraps its output in a new VolumeOutput object.
                return py::cast(PyVolumeOutput{volume::mesh_volume(in)});
            });
        },
        py::arg("input"), doc("mesh_volume", "(input)", "Mesh a volume with tetrahedra.").c_str());
}

}  // namespace tessara::python
