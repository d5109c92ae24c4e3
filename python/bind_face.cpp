// Face classes (EdgeInput, FaceInput, FaceOutput), mode parsing with its
// fallback warning, and the face meshing entry points: one face on the
// calling thread, many faces through the batch or the priority scheduler.
//
// The classes hold copies of their data; every meshing call converts them
// into fresh core records before any work starts, so pool threads never see
// a Python object. The interpreter lock stays held for whole calls.
#include <Python.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "core/mesher/batch.hpp"
#include "core/mesher/dag.hpp"
#include "core/mesher/face.hpp"
#include "core/mesher/types.hpp"

namespace tessara::python {

namespace {

// Holds one core edge record by value; the EdgeInput constructor and property setters below write
// straight into its fields after converting each Python value.
struct PyEdgeInput {
    mesher::EdgeInput edge;
};

// What a FaceInput remembers of its mode: the name as given, an optional
// number and an optional parsed size field (immutable once stored, so
// sharing it between copies is a copy).
struct ModeStore {
    // A FaceInput built with mode=None keeps this default, and fallback returns a
    // default-constructed store, so every rejected mode also ends up as "coarse" with no number or
    // field.
    std::string name = "coarse";
    // Set only when the second tuple item converts through float(); mode_value and core_mode read
    // a missing number as 1.0.
    std::optional<double> number;
    // Set only for an ("adaptive", dict) pair whose dict parses; when null, core_mode builds a
    // unit_default field on each conversion instead.
    std::shared_ptr<const SizeField> size_field;
};

// Plain copies of the face data; to_core copies every field into a new core record, so meshing
// works on records that are independent of this object.
struct PyFaceInput {
    std::uint64_t face_id = 0;
    std::vector<mesher::EdgeInput> boundary_edges;
    std::vector<std::vector<mesher::EdgeInput>> holes;
    bool is_planar = true;
    ModeStore mode;
};

// Wraps a finished core result; instances come only from mesh_face and output_objects, since no
// constructor is bound for FaceOutput.
struct PyFaceOutput {
    mesher::FaceOutput out;
};

// ---- mode parsing ----

// UTF-8 text of a str; unencodable code points (lone surrogates) come out
// backslash-escaped instead of failing.
std::string utf8_of(PyObject* str) {
    // The returned buffer belongs to the str object, so it is copied out at once; on failure (for
    // example a lone surrogate) the raised error is cleared before retrying with backslashreplace.
    Py_ssize_t size = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(str, &size)) return std::string(s, static_cast<std::size_t>(size));
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace");
    if (!bytes) {
        PyErr_Clear();
        // Even the escaped encoding failed: "?" stands in and no exception is left pending.
        return "?";
    }
    std::string r(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return r;
}

// The name in double quotes with backslash escapes for '"', '\' and control
// characters (C0, DEL and the C1 range).
std::string quoted(const std::string& name) {
    std::string out = "\"";
    char buf[16];
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // Characters with a short escape skip the control-range checks below through continue.
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(name[i + 1]));
            out += buf;
            ++i;
        } else {
            // Every other byte, including UTF-8 lead and continuation bytes, passes through
            // unchanged, so printable non-ASCII names stay readable.
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// repr(value); a repr that raises (or returns a non-str) is replaced by a
// placeholder naming the type, and its exception is dropped.
std::string safe_repr(PyObject* value) {
    // PyObject_Repr returns null both when repr raises and when it returns something other than a
    // str.
    PyObject* r = PyObject_Repr(value);
    if (!r) {
        PyErr_Clear();
        return "<" + type_name(value) + " object with a failing repr()>";
    }
    // Going through utf8_of means a repr containing surrogates still yields text.
    std::string s = utf8_of(r);
    Py_DECREF(r);
    return s;
}

// Falls back to "coarse" with the warning. A warning turned into an error is
// discarded: mode problems never raise.
ModeStore fallback(const std::string& description) {
    // The description is inserted verbatim; callers pass it already quoted or as a repr.
    const std::string msg =
        "tessara-mesher: unrecognized mesh mode (" + description + "), falling back to \"coarse\"";
    // PyErr_WarnEx returns nonzero when a warnings filter turns the warning into an exception;
    // clearing it keeps this function from ever raising.
    if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) != 0) PyErr_Clear();
    return ModeStore{};
}

// Accepts any str (stored as given, even names that core_mode and mode_value later treat as
// coarse) or a two-item tuple whose first item is a str; anything else warns and falls back. Every
// exception inside is swallowed, so assigning a mode never raises.
ModeStore parse_mode(py::handle value) {
    PyObject* v = value.ptr();
    try {
        if (PyUnicode_Check(v)) return ModeStore{utf8_of(v), std::nullopt, nullptr};
        if (PyTuple_Check(v) && PyTuple_GET_SIZE(v) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(v, 0))) {
            const std::string name = utf8_of(PyTuple_GET_ITEM(v, 0));
            PyObject* second = PyTuple_GET_ITEM(v, 1);
            // Anything float() accepts counts as a number, ints included.
            const double number = PyFloat_AsDouble(second);
            // PyFloat_AsDouble signals failure as -1.0 with an error set, and -1.0 alone is a
            // valid number, so both are tested; ("fine", 2) stores 2.0 and ("fine", "x") falls
            // through. Any name is kept with its number here.
            if (!(number == -1.0 && PyErr_Occurred())) return ModeStore{name, number, nullptr};
            PyErr_Clear();
            // Only the name "adaptive" paired with a dict gets a size field; a dict that fails to
            // parse, whether the error comes from Python or C++, ends in the fallback warning.
            if (name == "adaptive" && PyDict_Check(second)) {
                try {
                    auto field = std::make_shared<const SizeField>(parse_size_field(second));
                    return ModeStore{name, std::nullopt, std::move(field)};
                } catch (py::error_already_set&) {
                } catch (std::exception&) {
                }
                // Clears anything left pending by the failed parse so the warning is issued with
                // no exception set.
                PyErr_Clear();
            }
            // quoted keeps control characters in the name from breaking the warning text.
            return fallback("tuple (" + quoted(name) + ", ...)");
        }
        return fallback(safe_repr(v));
    } catch (py::error_already_set&) {
    } catch (std::exception&) {
    }
    // Reached when a conversion above throws; the error is cleared so the fallback warning starts
    // clean.
    PyErr_Clear();
    return fallback("<" + type_name(value) + " object>");
}

// Reports a normalised mode: "adaptive" comes back as the bare string without its field, "fine" as
// a tuple with the number (1.0 if absent), and any other name as "coarse". Assigning the read
// value back to an adaptive face therefore drops its stored field.
py::object mode_value(const ModeStore& m) {
    if (m.name == "adaptive") return py::str("adaptive");
    if (m.name == "fine") return py::make_tuple(py::str("fine"), py::float_(m.number.value_or(1.0)));
    return py::str("coarse");
}

// Mirrors mode_value's mapping, so an unknown stored name meshes as coarse, and ("fine") without a
// number refines with 1.0.
mesher::MeshMode core_mode(const ModeStore& m) {
    if (m.name == "fine") return mesher::MeshMode{mesher::MeshMode::Fine{m.number.value_or(1.0)}};
    if (m.name == "adaptive") {
        auto field = m.size_field ? m.size_field : std::make_shared<const SizeField>(SizeField::unit_default());
        return mesher::MeshMode{mesher::MeshMode::Adaptive{std::move(field)}};
    }
    return mesher::MeshMode{mesher::MeshMode::Coarse{}};
}

// ---- attribute conversions ----

std::vector<mesher::EdgeInput> to_edges(py::handle obj, const char* arg) {
    std::vector<mesher::EdgeInput> out;
    for_each_item(obj, arg, [&](py::handle item, std::size_t) {
        // The vector holds its own record for each item, so later edits to the Python EdgeInput
        // objects do not reach the stored face.
        out.push_back(to_instance<PyEdgeInput>(item, arg, "EdgeInput").edge);
    });
    return out;
}

std::vector<std::vector<mesher::EdgeInput>> to_holes(py::handle obj) {
    std::vector<std::vector<mesher::EdgeInput>> out;
    // Each hole is a separate edge list and is converted with "holes" as the argument name, so an
    // error in any hole is reported against that argument.
    for_each_item(obj, "holes", [&](py::handle item, std::size_t) { out.push_back(to_edges(item, "holes")); });
    return out;
}

py::list edge_objects(const std::vector<mesher::EdgeInput>& edges) {
    py::list out;
    // Builds new EdgeInput objects on every read, so changing an edge obtained from the property
    // leaves the face untouched; the setter must be used instead.
    for (const mesher::EdgeInput& e : edges) out.append(py::cast(PyEdgeInput{e}));
    return out;
}

mesher::FaceInput to_core(const PyFaceInput& f) {
    mesher::FaceInput c;
    c.face_id = f.face_id;
    c.boundary_edges = f.boundary_edges;
    c.holes = f.holes;
    c.is_planar = f.is_planar;
    // The mode is converted on every call, so each meshing call gets its own core mode.
    c.mode = core_mode(f.mode);
    return c;
}

// Converts every face before any meshing starts, so a bad item raises first.
std::vector<mesher::FaceInput> to_core_faces(py::handle inputs) {
    std::vector<mesher::FaceInput> faces;
    // Every item is converted before the caller starts meshing, so a bad item fails the whole call
    // without partial work.
    for_each_item(inputs, "inputs", [&](py::handle item, std::size_t) {
        faces.push_back(to_core(to_instance<PyFaceInput>(item, "inputs", "FaceInput")));
    });
    return faces;
}

py::list output_objects(std::vector<mesher::FaceOutput>&& outs) {
    py::list list;
    // Each result is moved into its wrapper, leaving the vector's records moved-from; the rvalue
    // parameter makes callers hand the vector over.
    for (mesher::FaceOutput& o : outs) list.append(py::cast(PyFaceOutput{std::move(o)}));
    return list;
}

constexpr const char* kFaceInputDoc =
    "Input for meshing a single face.\n"
    "\n"
    "`mode` accepts:\n"
    "  - `\"coarse\"` \u2014 minimal triangles, no refinement\n"
    "  - `(\"fine\", 2.0)` \u2014 refine to target edge length";

}  // namespace

void register_face(py::module_& m) {
    // EdgeInput
    py::class_<PyEdgeInput> edge(m, "EdgeInput");
    set_class_doc(edge, "EdgeInput", "(edge_id, uv_points, reversed=False)", "A boundary edge with its UV polyline.");
    // Arguments arrive as plain objects and are converted by the to_* helpers, which also do the
    // checking for the constructor.
    edge.def(py::init([](py::object edge_id, py::object uv_points, py::object reversed) {
                 return guarded("EdgeInput", "uv_points", [&] {
                     PyEdgeInput e;
                     e.edge.edge_id = to_u64(edge_id, "edge_id");
                     e.edge.uv_points = to_uv_list(uv_points, "uv_points");
                     e.edge.reversed = to_bool(reversed, "reversed");
                     return e;
                 });
             }),
             py::arg("edge_id"), py::arg("uv_points"), py::arg("reversed") = false,
             "__init__(self, edge_id, uv_points, reversed=False)\n--\n\n");
    // Each setter converts before assigning, so a value that fails conversion leaves the previous
    // field in place.
    add_property(edge, "edge_id", py::cpp_function([](const PyEdgeInput& e) { return e.edge.edge_id; }),
                 py::cpp_function([](PyEdgeInput& e, py::object v) { e.edge.edge_id = to_u64(v, "edge_id"); }));
    add_property(edge, "uv_points", py::cpp_function([](const PyEdgeInput& e) { return uv_list(e.edge.uv_points); }),
                 py::cpp_function([](PyEdgeInput& e, py::object v) { e.edge.uv_points = to_uv_list(v, "uv_points"); }));
    add_property(edge, "reversed", py::cpp_function([](const PyEdgeInput& e) { return e.edge.reversed; }),
                 py::cpp_function([](PyEdgeInput& e, py::object v) { e.edge.reversed = to_bool(v, "reversed"); }));

    // FaceInput
    py::class_<PyFaceInput> face(m, "FaceInput");
    set_class_doc(face, "FaceInput", "(face_id, boundary_edges, holes=..., is_planar=True, mode=None)", kFaceInputDoc);
    face.def(py::init([](py::object face_id, py::object boundary_edges, py::object holes, py::object is_planar,
                         py::object mode) {
                 return guarded("FaceInput", "the face's wires", [&] {
                     PyFaceInput f;
                     f.face_id = to_u64(face_id, "face_id");
                     f.boundary_edges = to_edges(boundary_edges, "boundary_edges");
                     f.holes = to_holes(holes);
                     f.is_planar = to_bool(is_planar, "is_planar");
                     // The warning comes last, once nothing else can fail.
                     if (!mode.is_none()) f.mode = parse_mode(mode);
                     return f;
                 });
             }),
             py::arg("face_id"), py::arg("boundary_edges"), py::arg("holes") = py::list(),
             py::arg("is_planar") = true, py::arg("mode") = py::none(),
             "__init__(self, face_id, boundary_edges, holes=..., is_planar=True, mode=None)\n--\n\n");
    add_property(face, "face_id", py::cpp_function([](const PyFaceInput& f) { return f.face_id; }),
                 py::cpp_function([](PyFaceInput& f, py::object v) { f.face_id = to_u64(v, "face_id"); }));
    add_property(face, "boundary_edges",
                 py::cpp_function([](const PyFaceInput& f) { return edge_objects(f.boundary_edges); }),
                 py::cpp_function([](PyFaceInput& f, py::object v) { f.boundary_edges = to_edges(v, "boundary_edges"); }));
    add_property(face, "holes",
                 py::cpp_function([](const PyFaceInput& f) {
                     py::list out;
                     for (const auto& hole : f.holes) out.append(edge_objects(hole));
                     return out;
                 }),
                 py::cpp_function([](PyFaceInput& f, py::object v) { f.holes = to_holes(v); }));
    add_property(face, "is_planar", py::cpp_function([](const PyFaceInput& f) { return f.is_planar; }),
                 py::cpp_function([](PyFaceInput& f, py::object v) { f.is_planar = to_bool(v, "is_planar"); }));
    // Unlike the constructor, where None keeps "coarse" silently, assigning None here goes through
    // parse_mode, which warns and falls back to "coarse".
    add_property(face, "mode", py::cpp_function([](const PyFaceInput& f) { return mode_value(f.mode); }),
                 py::cpp_function([](PyFaceInput& f, py::object v) { f.mode = parse_mode(v); }));

    // FaceOutput (created only by the meshing functions)
    py::class_<PyFaceOutput> output(m, "FaceOutput");
    // A null signature leaves FaceOutput without a constructor signature, matching the absence of
    // a bound __init__.
    set_class_doc(output, "FaceOutput", nullptr, "Output from meshing a single face.");
    add_property(output, "face_id", py::cpp_function([](const PyFaceOutput& o) { return o.out.face_id; }));
    add_property(output, "interior_uv_vertices",
                 py::cpp_function([](const PyFaceOutput& o) { return uv_list(o.out.interior_uv_vertices); }));
    add_property(output, "triangles", py::cpp_function([](const PyFaceOutput& o) { return tri_list(o.out.triangles); }));
    add_property(output, "num_boundary_vertices",
                 py::cpp_function([](const PyFaceOutput& o) { return o.out.num_boundary_vertices; }));

    m.def(
        "mesh_face",
        [](py::object input) {
            return guarded("mesh_face", "the face mesh", [&] {
                // The face becomes a core record first; mesh_face then runs on the calling thread.
                const mesher::FaceInput face = to_core(to_instance<PyFaceInput>(input, "input", "FaceInput"));
                return py::cast(PyFaceOutput{mesher::face::mesh_face(face)});
            });
        },
        py::arg("input"), doc("mesh_face", "(input)", "Mesh a single face.").c_str());

    m.def(
        "mesh_faces_parallel",
        [](py::object inputs) {
            return guarded("mesh_faces_parallel", "the face meshes", [&] {
                // All faces are converted before the batch mesher starts.
                const std::vector<mesher::FaceInput> faces = to_core_faces(inputs);
                return output_objects(mesher::batch::mesh_faces_parallel(faces));
            });
        },
        py::arg("inputs"), doc("mesh_faces_parallel", "(inputs)", "Mesh multiple faces in parallel.").c_str());

    m.def(
        "mesh_faces_dag",
        [](py::object inputs) {
            return guarded("mesh_faces_dag", "the face meshes", [&] {
                // Not const so the records can be moved into the DAG scheduler rather than copied.
                std::vector<mesher::FaceInput> faces = to_core_faces(inputs);
                return output_objects(mesher::dag::mesh_faces_dag(std::move(faces)));
            });
        },
        py::arg("inputs"),
        doc("mesh_faces_dag", "(inputs)",
            "Mesh faces using the DAG scheduler (priority-based parallel execution).")
            .c_str());
}

}  // namespace tessara::python
