#include "bindings.hpp"

namespace tessara::python {

void register_mesh3d(py::module_& /*m*/) {}

}  // namespace tessara::python
