// Registration entry points of the module's source files. The module calls
// them in this order, which is the order names appear in the module.
#pragma once

#include <pybind11/pybind11.h>

namespace tessara::python {

namespace py = pybind11;

// EdgeInput, FaceInput, FaceOutput, mesh_face, mesh_faces_parallel, mesh_faces_dag
void register_face(py::module_& m);
// VolumeInput, VolumeOutput, mesh_volume
void register_volume(py::module_& m);
// optimize_mesh_3d, collapse_periodic_mesh_3d
void register_mesh3d(py::module_& m);
// meshadapt_face, meshadapt_faces_parallel, meshadapt_face_init, meshadapt_face_step_py
void register_meshadapt(py::module_& m);
// remap_tris ... add_multi_ring_pole_fan
void register_surface(py::module_& m);
// set_thread_count
void register_thread_count(py::module_& m);

}  // namespace tessara::python
