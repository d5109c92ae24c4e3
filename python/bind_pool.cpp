// set_thread_count: sizes (and creates) the process-wide pool. Every failure
// reaches Python as RuntimeError, the "already initialized" one included.
#include <exception>
#include <string>

#include "bindings.hpp"
#include "convert.hpp"
#include "core/pool.hpp"

namespace tessara::python {

void register_thread_count(py::module_& m) {
    m.def(
        "set_thread_count",
        [](py::object n) {
            const std::size_t count = to_usize(n, "n");
            try {
                pool::configure(count);
            } catch (const std::exception& e) {
                PyErr_SetString(PyExc_RuntimeError, e.what());
                throw py::error_already_set();
            }
        },
        py::arg("n"),
        doc("set_thread_count", "(n)",
            "Set the number of threads used for parallel meshing.\n"
            "\n"
            "Must be called before any parallel meshing function.\n"
            "Raises RuntimeError if the thread pool has already been initialised.")
            .c_str());
}

}  // namespace tessara::python
