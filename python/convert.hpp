// Conversion between Python objects and core records, shared by every entry
// point of the module. Every function raises the module's own messages:
//   TypeError  "argument '<arg>': '<type>' object cannot be converted to '<Expected>'"
//   TypeError  for a str where a list is expected (never read as characters)
//   ValueError "expected a sequence of length 2 (got 3)" for fixed-size items
//   ValueError "expected tuple of length 2, but got tuple of length 3"
//   OverflowError (the interpreter's) for ints outside an unsigned range
// Sequences are read from a snapshot taken when their conversion starts, so
// a callback (__float__, __index__) that changes the container being read
// cannot make the reader touch freed memory; objects exposing the buffer
// protocol (numpy arrays of the right shape) take a fast path.
//
// Expected-type names used in messages: 'float', 'int', 'bool', 'Sequence',
// 'tuple', 'dict', and class names such as 'FaceInput'. A str (or bytes)
// where a sequence is expected is reported as "'str' object cannot be
// converted to 'Sequence'".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/size_field.hpp"
#include "core/types.hpp"

namespace tessara::python {

namespace py = pybind11;

// Scalars. `arg` is the parameter name used in messages.
double to_f64(py::handle obj, const char* arg);
std::optional<double> to_opt_f64(py::handle obj, const char* arg);  // None -> nullopt
std::uint64_t to_u64(py::handle obj, const char* arg);
std::size_t to_usize(py::handle obj, const char* arg);
bool to_bool(py::handle obj, const char* arg);  // only bool instances

// Sequences (not str) of scalars or fixed-size items.
std::vector<double> to_f64_list(py::handle obj, const char* arg);
std::vector<std::size_t> to_usize_list(py::handle obj, const char* arg);
std::vector<bool> to_bool_list(py::handle obj, const char* arg);
std::vector<Uv> to_uv_list(py::handle obj, const char* arg);      // items [u, v]
std::vector<Vec3> to_vec3_list(py::handle obj, const char* arg);  // items [x, y, z]
std::vector<Tri> to_tri_list(py::handle obj, const char* arg);    // items [i, j, k]
std::vector<Tet> to_tet_list(py::handle obj, const char* arg);    // items [i, j, k, l]

// Calls f(item, index) for each item of a sequence (not a str).
void for_each_item(py::handle seq, const char* arg,
                   const std::function<void(py::handle, std::size_t)>& f);

// Fresh Python results.
py::list uv_list(const std::vector<Uv>& pts);
py::list vec3_list(const std::vector<Vec3>& pts);
py::list tri_list(const std::vector<Tri>& tris);
py::list tet_list(const std::vector<Tet>& tets);
py::list usize_list(const std::vector<std::size_t>& values);

// Reads a size-field dict (or dict subclass). Raises the conversion error of
// the first required key that fails (KeyError "size field: missing key 'nu'"
// for a missing key); optional
// grids that cannot be read are left absent. Messages name the failing key as
// the argument, e.g. "argument 'target_h': ...".
SizeField parse_size_field(py::handle dict);

// Docstring in the interpreter's text-signature form:
// "<name><signature>\n--\n\n<description>".
std::string doc(const char* name, const char* signature, const char* description);

// --- Helpers for entry points and classes -------------------------------

// The short class name of obj's type (type(obj).__name__).
std::string type_name(py::handle obj);

// Throws TypeError "argument '<arg>': '<type of obj>' object cannot be
// converted to '<expected>'".
[[noreturn]] void raise_conversion_error(py::handle obj, const char* arg, const char* expected);

// True for str and bytes, which are never read as sequences.
bool is_text(py::handle obj);

// Checks that obj is a sequence that may be read as a list (not str/bytes/dict).
void require_sequence(py::handle obj, const char* arg);

// A tuple (or tuple subclass) of exactly n items: TypeError for any other
// type (a list included), ValueError "expected tuple of length n, but got
// tuple of length m" for the wrong length.
py::tuple to_tuple(py::handle obj, std::size_t n, const char* arg);

// A reference to the C++ object of a bound class instance, or the conversion
// TypeError naming `expected`.
template <class T>
T& to_instance(py::handle obj, const char* arg, const char* expected) {
    if (!py::isinstance<T>(obj)) raise_conversion_error(obj, arg, expected);
    return obj.cast<T&>();
}

// Installs a property on a bound class whose deletion raises AttributeError
// "can't delete attribute". A null `setter` makes it read-only (assignment
// raises the interpreter's read-only AttributeError).
void add_property(py::handle cls, const char* name, py::cpp_function getter,
                  py::cpp_function setter = {});

// Gives a bound class the interpreter's text-signature docstring: tp_doc
// holds "<Name><signature>\n--\n\n<description>" (so __text_signature__
// works) while __doc__ reads as the description. A null signature leaves only
// the description (a class without a constructor).
void set_class_doc(py::handle cls, const char* name, const char* signature, const char* description);

// Calls the items of a dict (or dict subclass) as f(key, value), from a
// snapshot of its items so that f may run code that changes the dict.
void for_each_dict_item(py::handle dict, const char* arg,
                        const std::function<void(py::handle, py::handle)>& f);

// Runs f, turning the failure to allocate into MemoryError "out of memory in
// <where> while building <what>" (std::bad_alloc, and std::length_error from a
// container asked to grow beyond its maximum).
[[noreturn]] void raise_out_of_memory(const char* where, const char* what);
template <class F>
decltype(auto) guarded(const char* where, const char* what, F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        raise_out_of_memory(where, what);
    } catch (const std::length_error&) {
        raise_out_of_memory(where, what);
    }
}

}  // namespace tessara::python
