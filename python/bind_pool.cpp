#include "bindings.hpp"

namespace tessara::python {

void register_thread_count(py::module_& /*m*/) {}

}  // namespace tessara::python
