#include "bindings.hpp"

namespace tessara::python {

void register_volume(py::module_& /*m*/) {}

}  // namespace tessara::python
