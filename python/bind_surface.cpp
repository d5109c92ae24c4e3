#include "bindings.hpp"

namespace tessara::python {

void register_surface(py::module_& /*m*/) {}

}  // namespace tessara::python
