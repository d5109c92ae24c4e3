#include "bindings.hpp"

PYBIND11_MODULE(tessara_mesher, m) {
    m.doc() = "";
    using namespace tessara::python;
    register_face(m);
    register_volume(m);
    register_mesh3d(m);
    register_meshadapt(m);
    register_surface(m);
    register_thread_count(m);
}
