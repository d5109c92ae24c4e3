#include "bindings.hpp"

namespace tessara::python {

void register_meshadapt(py::module_& /*m*/) {}

}  // namespace tessara::python
