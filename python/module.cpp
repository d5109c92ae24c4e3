#include <new>
#include <stdexcept>

#include "bindings.hpp"

#include "core/error.hpp"
#include "core/pool.hpp"

PYBIND11_MODULE(tessara_mesher, m) {
    namespace py = pybind11;
    // Docstrings carry their own "name(sig)\n--\n\n" text signatures.
    py::options options;
    options.disable_function_signatures();
    m.doc() = "";

    // Core errors reach Python as ValueError with their display text; pool
    // configuration errors as RuntimeError. Anything else unexpected becomes
    // pybind11's RuntimeError rather than ending the interpreter.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const tessara::MesherError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const tessara::pool::PoolError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const std::bad_alloc&) {
            // Entry points name what they were building (guarded()); this is
            // the last resort for anything outside them.
            PyErr_SetString(PyExc_MemoryError, "out of memory");
        } catch (const std::length_error&) {
            PyErr_SetString(PyExc_MemoryError, "out of memory: a container was asked to grow beyond its maximum size");
        }
    });

    using namespace tessara::python;
    register_face(m);
    register_volume(m);
    register_mesh3d(m);
    register_meshadapt(m);
    register_surface(m);
    register_thread_count(m);
}
