// Python <-> core conversions. Lists are read from a tuple snapshot taken
// when their conversion starts and fixed-size items hold a reference to each
// of their elements, because an element's __float__ or __index__ may run any
// code, including code that empties the very list being read. Buffers of
// plain numeric element types (numpy float64/float32/integer arrays, C- or
// Fortran-ordered or strided) are read directly (an exported buffer cannot
// be resized). Anything else falls back to the generic sequence protocol, so
// every buffer is also accepted as a sequence. Python errors raised by the
// interpreter (OverflowError, errors from a user type's __float__ or
// __iter__) pass through unchanged, except a TypeError from __float__ or
// __index__, which becomes the conversion TypeError naming the argument.
#include "convert.hpp"

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace tessara::python {

static_assert(sizeof(std::size_t) == sizeof(unsigned long long),
              "unsigned conversions assume a 64-bit size_t");

namespace {

[[noreturn]] void throw_python_error() { throw py::error_already_set(); }

[[noreturn]] void raise_length_error(std::size_t expected, Py_ssize_t actual) {
    throw py::value_error("expected a sequence of length " + std::to_string(expected) + " (got " +
                          std::to_string(actual) + ")");
}

// Owned reference that is released on every path.
struct Ref {
    PyObject* p = nullptr;
    explicit Ref(PyObject* o) : p(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p); }
};

// A snapshot of a sequence: a tuple that this reader owns. A list is copied
// (its items gain a reference each), so an element's __float__ or __index__
// that clears, shrinks or grows the list cannot pull the storage being read
// from under the reader; the result is that of the list as it was when the
// conversion started. Other sequences are read by index up to their length,
// so a __getitem__ that never raises IndexError still ends.
// str/bytes/dict and non-sequences are refused with the conversion TypeError.
struct FastSeq {
    PyObject* seq = nullptr;
    Py_ssize_t size = 0;
    PyObject** items = nullptr;

    FastSeq(PyObject* obj, const char* arg) {
        require_sequence(obj, arg);
        if (PyTuple_CheckExact(obj)) {
            Py_INCREF(obj);
            seq = obj;
        } else if (PyList_Check(obj)) {
            seq = PyList_AsTuple(obj);
        } else {
            seq = snapshot_by_index(obj);
        }
        if (!seq) throw_python_error();
        size = PyTuple_GET_SIZE(seq);
        items = &PyTuple_GET_ITEM(seq, 0);
    }
    FastSeq(const FastSeq&) = delete;
    FastSeq& operator=(const FastSeq&) = delete;
    ~FastSeq() { Py_XDECREF(seq); }

    static PyObject* snapshot_by_index(PyObject* obj) {
        const Py_ssize_t n = PySequence_Size(obj);
        if (n < 0) return nullptr;
        PyObject* t = PyTuple_New(n);
        if (!t) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_GetItem(obj, i);
            if (!item) {
                Py_DECREF(t);
                return nullptr;
            }
            PyTuple_SET_ITEM(t, i, item);
        }
        return t;
    }
};

// The N items of a fixed-size list or tuple item, each held by a reference
// of its own, so a callback of one element cannot free the others.
template <std::size_t N>
struct HeldItems {
    std::array<PyObject*, N> p{};
    explicit HeldItems(PyObject** src) {
        for (std::size_t k = 0; k < N; ++k) {
            p[k] = src[k];
            Py_INCREF(p[k]);
        }
    }
    HeldItems(const HeldItems&) = delete;
    HeldItems& operator=(const HeldItems&) = delete;
    ~HeldItems() {
        for (PyObject* o : p) Py_DECREF(o);
    }
};

// ---- scalar readers on raw objects (throw on failure) ----

double read_f64(PyObject* o, const char* arg) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (PyLong_CheckExact(o)) {
        const double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw_python_error();  // OverflowError
        return d;
    }
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) {
        raise_conversion_error(o, arg, "float");
    }
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_conversion_error(o, arg, "float");
        }
        throw_python_error();
    }
    return d;
}

unsigned long long read_u64(PyObject* o, const char* arg) {
    if (PyLong_Check(o)) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(o);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
        return v;
    }
    // numpy integer scalars and other exact integers expose __index__; floats
    // do not, so 1.0 is refused like any other non-integer.
    if (!PyFloat_Check(o) && PyIndex_Check(o)) {
        Ref idx(PyNumber_Index(o));
        if (!idx.p) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                raise_conversion_error(o, arg, "int");
            }
            throw_python_error();
        }
        const unsigned long long v = PyLong_AsUnsignedLongLong(idx.p);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
        return v;
    }
    raise_conversion_error(o, arg, "int");
}

bool read_bool(PyObject* o, const char* arg) {
    if (PyBool_Check(o)) return o == Py_True;
    raise_conversion_error(o, arg, "bool");
}

// ---- buffer fast path ----

enum class ElemKind { Float, Signed, Unsigned, Bool, Other };

struct Buffer {
    Py_buffer view{};
    bool ok = false;
    ElemKind kind = ElemKind::Other;

    explicit Buffer(PyObject* o) {
        if (!PyObject_CheckBuffer(o)) return;
        if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return;
        }
        ok = true;
        kind = classify();
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (ok) PyBuffer_Release(&view);
    }

    ElemKind classify() const {
        std::string_view f = view.format ? view.format : "B";
        // Native or little-endian byte order only (this host's order); other
        // layouts take the generic path.
        if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.remove_prefix(1);
        if (f.size() != 1) return ElemKind::Other;
        const Py_ssize_t n = view.itemsize;
        switch (f[0]) {
            case 'd': return n == 8 ? ElemKind::Float : ElemKind::Other;
            case 'f': return n == 4 ? ElemKind::Float : ElemKind::Other;
            case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
                return (n == 1 || n == 2 || n == 4 || n == 8) ? ElemKind::Signed : ElemKind::Other;
            case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
                return (n == 1 || n == 2 || n == 4 || n == 8) ? ElemKind::Unsigned : ElemKind::Other;
            case '?': return n == 1 ? ElemKind::Bool : ElemKind::Other;
            default: return ElemKind::Other;
        }
    }

    const char* at(Py_ssize_t i, Py_ssize_t j = 0) const {
        const char* p = static_cast<const char*>(view.buf);
        const Py_ssize_t s0 = view.strides ? view.strides[0] : view.itemsize * (view.ndim > 1 ? view.shape[1] : 1);
        p += i * s0;
        if (view.ndim > 1) p += j * (view.strides ? view.strides[1] : view.itemsize);
        return p;
    }

    bool numeric() const { return kind == ElemKind::Float || kind == ElemKind::Signed || kind == ElemKind::Unsigned; }
    bool integral() const { return kind == ElemKind::Signed || kind == ElemKind::Unsigned; }

    double f64(const char* p) const {
        switch (kind) {
            case ElemKind::Float:
                if (view.itemsize == 8) { double d; std::memcpy(&d, p, 8); return d; }
                else { float f; std::memcpy(&f, p, 4); return f; }
            case ElemKind::Signed: return static_cast<double>(s64(p));
            case ElemKind::Unsigned: return static_cast<double>(u64raw(p));
            default: return 0.0;
        }
    }

    long long s64(const char* p) const {
        switch (view.itemsize) {
            case 1: { std::int8_t v; std::memcpy(&v, p, 1); return v; }
            case 2: { std::int16_t v; std::memcpy(&v, p, 2); return v; }
            case 4: { std::int32_t v; std::memcpy(&v, p, 4); return v; }
            default: { std::int64_t v; std::memcpy(&v, p, 8); return v; }
        }
    }

    unsigned long long u64raw(const char* p) const {
        switch (view.itemsize) {
            case 1: { std::uint8_t v; std::memcpy(&v, p, 1); return v; }
            case 2: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
            case 4: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
            default: { std::uint64_t v; std::memcpy(&v, p, 8); return v; }
        }
    }

    // An unsigned index; a negative entry raises the interpreter's
    // OverflowError, like a negative int would.
    std::size_t usize(const char* p) const {
        if (kind == ElemKind::Unsigned) return u64raw(p);
        const long long v = s64(p);
        if (v < 0) {
            PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
            throw_python_error();
        }
        return static_cast<std::size_t>(v);
    }
};

// Reads a fixed-size numeric item ([u, v], [x, y, z], [i, j, k], ...).
template <std::size_t N, class T, class Read>
std::array<T, N> read_fixed(PyObject* item, const char* arg, Read read) {
    std::array<T, N> out{};
    if (PyList_Check(item) || PyTuple_Check(item)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(item);
        if (n != static_cast<Py_ssize_t>(N)) raise_length_error(N, n);
        const HeldItems<N> held(PySequence_Fast_ITEMS(item));
        for (std::size_t k = 0; k < N; ++k) out[k] = read(held.p[k], arg);
        return out;
    }
    FastSeq s(item, arg);
    if (s.size != static_cast<Py_ssize_t>(N)) raise_length_error(N, s.size);
    for (std::size_t k = 0; k < N; ++k) out[k] = read(s.items[k], arg);
    return out;
}

// A list of fixed-size items, with the buffer fast path for 2-D arrays.
template <std::size_t N, class T, class Read, class FromBuf>
std::vector<std::array<T, N>> read_fixed_list(PyObject* obj, const char* arg, Read read,
                                              bool want_integral, FromBuf from_buf) {
    if (!is_text(obj)) {
        Buffer b(obj);
        if (b.ok && b.view.ndim == 2 && (want_integral ? b.integral() : b.numeric())) {
            const Py_ssize_t rows = b.view.shape[0];
            const Py_ssize_t cols = b.view.shape[1];
            std::vector<std::array<T, N>> out;
            if (rows == 0) return out;
            if (cols != static_cast<Py_ssize_t>(N)) raise_length_error(N, cols);
            out.resize(static_cast<std::size_t>(rows));
            for (Py_ssize_t i = 0; i < rows; ++i) {
                for (std::size_t k = 0; k < N; ++k) out[i][k] = from_buf(b, b.at(i, static_cast<Py_ssize_t>(k)));
            }
            return out;
        }
    }
    FastSeq s(obj, arg);
    std::vector<std::array<T, N>> out(static_cast<std::size_t>(s.size));
    for (Py_ssize_t i = 0; i < s.size; ++i) out[i] = read_fixed<N, T>(s.items[i], arg, read);
    return out;
}

std::vector<std::array<double, 2>> read_pairs(PyObject* obj, const char* arg) {
    return read_fixed_list<2, double>(obj, arg, read_f64, false,
                                      [](const Buffer& b, const char* p) { return b.f64(p); });
}

template <std::size_t N>
std::vector<std::array<std::size_t, N>> read_index_tuples(PyObject* obj, const char* arg) {
    return read_fixed_list<N, std::size_t>(
        obj, arg, [](PyObject* o, const char* a) { return static_cast<std::size_t>(read_u64(o, a)); }, true,
        [](const Buffer& b, const char* p) { return b.usize(p); });
}

PyObject* new_float(double d) {
    PyObject* f = PyFloat_FromDouble(d);
    if (!f) throw_python_error();
    return f;
}

PyObject* new_index(std::size_t v) {
    PyObject* i = PyLong_FromSize_t(v);
    if (!i) throw_python_error();
    return i;
}

py::list new_list(std::size_t n) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
    if (!l) throw_python_error();
    return py::reinterpret_steal<py::list>(l);
}

// Pauses the cyclic garbage collector while a large result is built: the
// fresh lists cannot form cycles yet, and collections triggered by the
// allocation count would otherwise dominate the cost (about 3x for 10^6
// rows). The previous state is restored on every path; the interpreter lock
// is held throughout, so no other thread sees the pause.
struct GcPause {
    int was_enabled;
    GcPause() : was_enabled(PyGC_Disable()) {}
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;
    ~GcPause() {
        if (was_enabled) PyGC_Enable();
    }
};

// A list of lists built from rows of N values; `make` creates one new
// reference per value.
template <std::size_t N, class Row, class Make>
py::list rows_list(const std::vector<Row>& rows, Make make) {
    GcPause pause;
    py::list out = new_list(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyObject* row = PyList_New(N);
        if (!row) throw_python_error();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row);  // owned by `out` from here
        for (std::size_t k = 0; k < N; ++k) PyList_SET_ITEM(row, static_cast<Py_ssize_t>(k), make(rows[i], k));
    }
    return out;
}

// Index rows share one int object per distinct index: a mesh names each
// vertex about six times, so this saves most of the int allocations.
template <std::size_t N>
py::list index_rows_list(const std::vector<std::array<std::size_t, N>>& rows) {
    std::size_t max_index = 0;
    for (const auto& r : rows) {
        for (std::size_t v : r) max_index = std::max(max_index, v);
    }
    // Fall back to plain allocation when indices are sparse (a cache would
    // be larger than the result).
    if (rows.empty() || max_index / 4 > rows.size()) {
        return rows_list<N>(rows, [](const auto& r, std::size_t k) { return new_index(r[k]); });
    }
    std::vector<PyObject*> cache(max_index + 1, nullptr);
    struct Release {
        std::vector<PyObject*>& c;
        ~Release() {
            for (PyObject* o : c) Py_XDECREF(o);
        }
    } release{cache};
    return rows_list<N>(rows, [&](const auto& r, std::size_t k) {
        PyObject*& slot = cache[r[k]];
        if (!slot) slot = new_index(r[k]);
        Py_INCREF(slot);
        return slot;
    });
}

}  // namespace

// ---- helpers ----

std::string type_name(py::handle obj) {
    // Builtins and this module's classes by their plain name ('str',
    // 'FaceInput'); other types with their module ('numpy.float64') so a
    // numpy.bool is not reported as 'bool'.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    auto attr = [&](const char* name) -> std::optional<std::string> {
        PyObject* v = PyObject_GetAttrString(type, name);
        std::optional<std::string> r;
        if (v && PyUnicode_Check(v)) {
            if (const char* s = PyUnicode_AsUTF8(v)) r = s;
        }
        Py_XDECREF(v);
        PyErr_Clear();
        return r;
    };
    std::optional<std::string> name = attr("__qualname__");
    if (!name) name = std::string(Py_TYPE(obj.ptr())->tp_name);
    const std::optional<std::string> module = attr("__module__");
    if (module && *module != "builtins" && *module != "tessara_mesher" && *module != "__main__") {
        return *module + "." + *name;
    }
    return *name;
}

void raise_conversion_error(py::handle obj, const char* arg, const char* expected) {
    throw py::type_error("argument '" + std::string(arg) + "': '" + type_name(obj) +
                         "' object cannot be converted to '" + expected + "'");
}

bool is_text(py::handle obj) {
    PyObject* o = obj.ptr();
    return PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o);
}

void require_sequence(py::handle obj, const char* arg) {
    PyObject* o = obj.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) return;
    if (is_text(obj) || PyDict_Check(o) || !PySequence_Check(o)) raise_conversion_error(obj, arg, "Sequence");
}

py::tuple to_tuple(py::handle obj, std::size_t n, const char* arg) {
    if (!PyTuple_Check(obj.ptr())) raise_conversion_error(obj, arg, "tuple");
    const Py_ssize_t got = PyTuple_GET_SIZE(obj.ptr());
    if (got != static_cast<Py_ssize_t>(n)) {
        throw py::value_error("expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                              std::to_string(got));
    }
    return py::reinterpret_borrow<py::tuple>(obj);
}

std::string doc(const char* name, const char* signature, const char* description) {
    return std::string(name) + signature + "\n--\n\n" + description;
}

void add_property(py::handle cls, const char* name, py::cpp_function getter, py::cpp_function setter) {
    py::cpp_function deleter([](py::handle) -> void { throw py::attribute_error("can't delete attribute"); });
    py::object property = py::module_::import("builtins").attr("property");
    py::object setter_obj = setter ? py::object(setter) : py::object(py::none());
    py::setattr(cls, name, property(getter, setter_obj, deleter));
}

void set_class_doc(py::handle cls, const char* name, const char* signature, const char* description) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    const std::string full = signature ? doc(name, signature, description) : std::string(description);
    // Heap types own tp_doc and free it with PyObject_Free.
    char* buf = static_cast<char*>(PyObject_Malloc(full.size() + 1));
    if (!buf) throw std::bad_alloc();
    std::memcpy(buf, full.c_str(), full.size() + 1);
    PyObject_Free(const_cast<char*>(type->tp_doc));
    type->tp_doc = buf;
    py::setattr(cls, "__doc__", py::str(description));
    PyType_Modified(type);
}

// ---- scalars ----

double to_f64(py::handle obj, const char* arg) { return read_f64(obj.ptr(), arg); }

std::optional<double> to_opt_f64(py::handle obj, const char* arg) {
    if (obj.is_none()) return std::nullopt;
    return read_f64(obj.ptr(), arg);
}

std::uint64_t to_u64(py::handle obj, const char* arg) { return read_u64(obj.ptr(), arg); }

std::size_t to_usize(py::handle obj, const char* arg) { return static_cast<std::size_t>(read_u64(obj.ptr(), arg)); }

bool to_bool(py::handle obj, const char* arg) { return read_bool(obj.ptr(), arg); }

// ---- flat lists ----

std::vector<double> to_f64_list(py::handle obj, const char* arg) {
    PyObject* o = obj.ptr();
    if (!is_text(obj)) {
        Buffer b(o);
        if (b.ok && b.view.ndim == 1 && b.numeric()) {
            std::vector<double> out(static_cast<std::size_t>(b.view.shape[0]));
            for (Py_ssize_t i = 0; i < b.view.shape[0]; ++i) out[i] = b.f64(b.at(i));
            return out;
        }
    }
    FastSeq s(o, arg);
    std::vector<double> out(static_cast<std::size_t>(s.size));
    for (Py_ssize_t i = 0; i < s.size; ++i) out[i] = read_f64(s.items[i], arg);
    return out;
}

std::vector<std::size_t> to_usize_list(py::handle obj, const char* arg) {
    PyObject* o = obj.ptr();
    if (!is_text(obj)) {
        Buffer b(o);
        if (b.ok && b.view.ndim == 1 && b.integral()) {
            std::vector<std::size_t> out(static_cast<std::size_t>(b.view.shape[0]));
            for (Py_ssize_t i = 0; i < b.view.shape[0]; ++i) out[i] = b.usize(b.at(i));
            return out;
        }
    }
    FastSeq s(o, arg);
    std::vector<std::size_t> out(static_cast<std::size_t>(s.size));
    for (Py_ssize_t i = 0; i < s.size; ++i) out[i] = static_cast<std::size_t>(read_u64(s.items[i], arg));
    return out;
}

std::vector<bool> to_bool_list(py::handle obj, const char* arg) {
    PyObject* o = obj.ptr();
    if (!is_text(obj)) {
        Buffer b(o);
        if (b.ok && b.view.ndim == 1 && b.kind == ElemKind::Bool) {
            std::vector<bool> out(static_cast<std::size_t>(b.view.shape[0]));
            for (Py_ssize_t i = 0; i < b.view.shape[0]; ++i) out[i] = *b.at(i) != 0;
            return out;
        }
    }
    FastSeq s(o, arg);
    std::vector<bool> out(static_cast<std::size_t>(s.size));
    for (Py_ssize_t i = 0; i < s.size; ++i) out[i] = read_bool(s.items[i], arg);
    return out;
}

// ---- lists of fixed-size items ----

std::vector<Uv> to_uv_list(py::handle obj, const char* arg) {
    const auto rows = read_pairs(obj.ptr(), arg);
    std::vector<Uv> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = Uv{rows[i][0], rows[i][1]};
    return out;
}

std::vector<Vec3> to_vec3_list(py::handle obj, const char* arg) {
    const auto rows = read_fixed_list<3, double>(obj.ptr(), arg, read_f64, false,
                                                 [](const Buffer& b, const char* p) { return b.f64(p); });
    std::vector<Vec3> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = Vec3{rows[i][0], rows[i][1], rows[i][2]};
    return out;
}

std::vector<Tri> to_tri_list(py::handle obj, const char* arg) { return read_index_tuples<3>(obj.ptr(), arg); }

std::vector<Tet> to_tet_list(py::handle obj, const char* arg) { return read_index_tuples<4>(obj.ptr(), arg); }

void for_each_item(py::handle seq, const char* arg, const std::function<void(py::handle, std::size_t)>& f) {
    FastSeq s(seq.ptr(), arg);
    for (Py_ssize_t i = 0; i < s.size; ++i) f(py::handle(s.items[i]), static_cast<std::size_t>(i));
}

// ---- results ----

py::list uv_list(const std::vector<Uv>& pts) {
    return rows_list<2>(pts, [](const Uv& p, std::size_t k) { return new_float(k == 0 ? p.u : p.v); });
}

py::list vec3_list(const std::vector<Vec3>& pts) {
    return rows_list<3>(pts, [](const Vec3& p, std::size_t k) { return new_float(k == 0 ? p.x : k == 1 ? p.y : p.z); });
}

py::list tri_list(const std::vector<Tri>& tris) { return index_rows_list<3>(tris); }

py::list tet_list(const std::vector<Tet>& tets) { return index_rows_list<4>(tets); }

py::list usize_list(const std::vector<std::size_t>& values) {
    GcPause pause;
    py::list out = new_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), new_index(values[i]));
    }
    return out;
}

// ---- size field ----

namespace {

// The value of a str key with a reference of our own (a conversion callback
// may delete it from the dict while it is being read), or null when absent.
py::object dict_item(PyObject* dict, const char* key) {
    Ref k(PyUnicode_FromString(key));
    if (!k.p) throw_python_error();
    PyObject* v = PyDict_GetItemWithError(dict, k.p);
    if (!v && PyErr_Occurred()) throw_python_error();
    return py::reinterpret_borrow<py::object>(v);
}

py::object required_item(PyObject* dict, const char* key) {
    py::object v = dict_item(dict, key);
    if (!v) {
        const std::string message = std::string("size field: missing key '") + key + "'";
        PyErr_SetObject(PyExc_KeyError, py::str(message).ptr());
        throw_python_error();
    }
    return v;
}

std::optional<std::vector<double>> optional_grid(PyObject* dict, const char* key) {
    try {
        py::object v = dict_item(dict, key);
        if (!v) return std::nullopt;
        return to_f64_list(v, key);
    } catch (py::error_already_set&) {
        // error_already_set has fetched (and so cleared) the Python error.
        return std::nullopt;
    } catch (std::exception&) {
        PyErr_Clear();
        return std::nullopt;
    }
}

}  // namespace

SizeField parse_size_field(py::handle dict) {
    PyObject* d = dict.ptr();
    if (!PyDict_Check(d)) raise_conversion_error(dict, "size_field", "dict");
    SizeField f;
    f.nu = to_usize(required_item(d, "nu"), "nu");
    f.nv = to_usize(required_item(d, "nv"), "nv");
    f.u_min = to_f64(required_item(d, "u_min"), "u_min");
    f.u_max = to_f64(required_item(d, "u_max"), "u_max");
    f.v_min = to_f64(required_item(d, "v_min"), "v_min");
    f.v_max = to_f64(required_item(d, "v_max"), "v_max");
    f.target_h = to_f64_list(required_item(d, "target_h"), "target_h");
    f.metric_e = to_f64_list(required_item(d, "metric_e"), "metric_e");
    f.metric_f = to_f64_list(required_item(d, "metric_f"), "metric_f");
    f.metric_g = to_f64_list(required_item(d, "metric_g"), "metric_g");
    f.target_h1 = optional_grid(d, "target_h1");
    f.target_h2 = optional_grid(d, "target_h2");
    f.curvature_angle = optional_grid(d, "curvature_angle");
    return f;
}

void for_each_dict_item(py::handle dict, const char* arg, const std::function<void(py::handle, py::handle)>& f) {
    if (!PyDict_Check(dict.ptr())) raise_conversion_error(dict, arg, "dict");
    // A list of (key, value) tuples that holds its own references.
    Ref items(PyDict_Items(dict.ptr()));
    if (!items.p) throw_python_error();
    const Py_ssize_t n = PyList_GET_SIZE(items.p);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* kv = PyList_GET_ITEM(items.p, i);
        f(py::handle(PyTuple_GET_ITEM(kv, 0)), py::handle(PyTuple_GET_ITEM(kv, 1)));
    }
}

void raise_out_of_memory(const char* where, const char* what) {
    // Building the message may itself fail; the bare MemoryError still says
    // what happened.
    try {
        const std::string message = std::string("out of memory in ") + where + " while building " + what;
        PyErr_SetString(PyExc_MemoryError, message.c_str());
    } catch (...) {
        PyErr_NoMemory();
    }
    throw py::error_already_set();
}

}  // namespace tessara::python
