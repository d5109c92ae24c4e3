#include "bindings.hpp"

namespace tessara::python {

void register_face(py::module_& /*m*/) {}

}  // namespace tessara::python
