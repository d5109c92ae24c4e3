"""Face classes, mode parsing and mesh_face as seen from Python."""

import inspect
import warnings

import pytest

import tessara_mesher as tm
from conftest import circle_points, polygon_edges, square_face

FALLBACK = 'tessara-mesher: unrecognized mesh mode ({}), falling back to "coarse"'

MODULE_ORDER = [
    "EdgeInput", "FaceInput", "FaceOutput", "mesh_face", "mesh_faces_parallel", "mesh_faces_dag",
    "VolumeInput", "VolumeOutput", "mesh_volume", "optimize_mesh_3d", "collapse_periodic_mesh_3d",
    "meshadapt_face", "meshadapt_faces_parallel", "meshadapt_face_init", "meshadapt_face_step_py",
    "remap_tris", "bbox_diagonal", "collect_wire_uv", "merge_vertices_with_remap",
    "merge_vertices_between_faces", "merge_vertices", "fix_normals_bfs", "fill_boundary_holes",
    "close_open_edges", "refine_surface_to_edge_length", "merge_boundary_only_3d",
    "cleanup_non_manifold", "add_multi_ring_pole_fan", "set_thread_count",
]


def test_module_registers_its_names_in_order_with_an_empty_docstring():
    names = [n for n in vars(tm) if not n.startswith("__")]
    assert names == MODULE_ORDER
    assert tm.__doc__ == ""


@pytest.mark.parametrize("obj, signature, description", [
    (tm.EdgeInput, "(edge_id, uv_points, reversed=False)", "A boundary edge with its UV polyline."),
    (tm.FaceInput, "(face_id, boundary_edges, holes=..., is_planar=True, mode=None)",
     "Input for meshing a single face.\n\n`mode` accepts:\n"
     "  - `\"coarse\"` \u2014 minimal triangles, no refinement\n"
     "  - `(\"fine\", 2.0)` \u2014 refine to target edge length"),
    (tm.FaceOutput, None, "Output from meshing a single face."),
    (tm.mesh_face, "(input)", "Mesh a single face."),
    (tm.mesh_faces_parallel, "(inputs)", "Mesh multiple faces in parallel."),
    (tm.mesh_faces_dag, "(inputs)", "Mesh faces using the DAG scheduler (priority-based parallel execution)."),
    (tm.set_thread_count, "(n)",
     "Set the number of threads used for parallel meshing.\n\n"
     "Must be called before any parallel meshing function.\n"
     "Raises RuntimeError if the thread pool has already been initialised."),
], ids=lambda x: getattr(x, "__name__", None))
def test_text_signatures_and_docstrings(obj, signature, description):
    assert obj.__text_signature__ == signature
    assert obj.__doc__ == description
    if signature is not None and not isinstance(obj, type):
        assert str(inspect.signature(obj)) == signature


def test_functions_take_every_parameter_by_keyword(square):
    assert tm.mesh_face(input=square).face_id == 1
    assert tm.mesh_faces_parallel(inputs=[]) == []
    assert tm.mesh_faces_dag(inputs=[]) == []
    edge = tm.EdgeInput(edge_id=3, uv_points=[[0, 0], [1, 1]], reversed=True)
    face = tm.FaceInput(face_id=4, boundary_edges=[edge], holes=[[edge]], is_planar=False, mode="fine")
    assert (face.face_id, face.is_planar, face.mode) == (4, False, ("fine", 1.0))


def test_attributes_read_back_converted_values():
    edge = tm.EdgeInput(7, ((0, 1), [2.5, -3]))
    assert (edge.edge_id, edge.uv_points, edge.reversed) == (7, [[0.0, 1.0], [2.5, -3.0]], False)
    assert all(type(c) is float for p in edge.uv_points for c in p)
    edge.edge_id, edge.uv_points, edge.reversed = 2**64 - 1, [], True
    assert (edge.edge_id, edge.uv_points, edge.reversed) == (2**64 - 1, [], True)

    face = tm.FaceInput(1, [edge])
    assert (face.holes, face.is_planar, face.mode) == ([], True, "coarse")
    face.face_id = 9
    face.is_planar = False
    assert (face.face_id, face.is_planar) == (9, False)


def test_faces_hold_copies_of_their_edges():
    edge = tm.EdgeInput(1, [[0, 0], [1, 0]])
    hole_edge = tm.EdgeInput(2, [[0.2, 0.2], [0.4, 0.2]])
    face = tm.FaceInput(1, [edge], holes=[[hole_edge]])
    edge.reversed = True              # the face kept its own copy
    hole_edge.edge_id = 99
    face.boundary_edges[0].reversed = True   # reading returns new objects
    face.holes[0][0].uv_points = []
    assert face.boundary_edges[0].reversed is False
    assert face.holes[0][0].edge_id == 2 and face.holes[0][0].uv_points == [[0.2, 0.2], [0.4, 0.2]]
    assert face.boundary_edges[0] is not face.boundary_edges[0]

    face.boundary_edges = [edge]      # assignment does change the face
    face.holes = []
    assert face.boundary_edges[0].reversed is True and face.holes == []
    points = edge.uv_points
    points.append([5, 5])
    assert edge.uv_points == [[0.0, 0.0], [1.0, 0.0]]


def _instances(square):
    return {"EdgeInput": tm.EdgeInput(1, [[0, 0], [1, 0]]), "FaceInput": square,
            "FaceOutput": tm.mesh_face(square)}


@pytest.mark.parametrize("cls, attr", [
    ("EdgeInput", a) for a in ("edge_id", "uv_points", "reversed")] + [
    ("FaceInput", a) for a in ("face_id", "boundary_edges", "holes", "is_planar", "mode")] + [
    ("FaceOutput", a) for a in ("face_id", "interior_uv_vertices", "triangles", "num_boundary_vertices")])
def test_deleting_any_attribute_raises(square, cls, attr):
    obj = _instances(square)[cls]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, attr)


@pytest.mark.parametrize("attr", ["face_id", "interior_uv_vertices", "triangles", "num_boundary_vertices"])
def test_face_output_is_read_only_and_module_made(square, attr):
    out = tm.mesh_face(square)
    before = getattr(out, attr)
    with pytest.raises(AttributeError):
        setattr(out, attr, before)
    with pytest.raises(TypeError):
        tm.FaceOutput()


DICT = {"nu": 2, "nv": 2, "u_min": 0.0, "u_max": 1.0, "v_min": 0.0, "v_max": 1.0,
        "target_h": [0.2] * 4, "metric_e": [1.0] * 4, "metric_f": [0.0] * 4, "metric_g": [1.0] * 4}


class BadRepr:
    def __repr__(self):
        raise RuntimeError("repr exploded")


# mode value -> (read-back value, warning description or None)
MODE_CASES = [
    ("coarse", "coarse", None),
    ("fine", ("fine", 1.0), None),
    (("fine", 2), ("fine", 2.0), None),
    (("fine", True), ("fine", 1.0), None),
    ("adaptive", "adaptive", None),
    (("adaptive", 3.0), "adaptive", None),
    (("coarse", 1.0), "coarse", None),
    (("adaptive", DICT), "adaptive", None),
    ("FINE", "coarse", None),
    ("fien", "coarse", None),
    (["fine", 2.0], "coarse", "['fine', 2.0]"),
    (("fine", "2"), "coarse", 'tuple ("fine", ...)'),
    (("fine", DICT), "coarse", 'tuple ("fine", ...)'),
    (("adaptive", dict(DICT, nu="2")), "coarse", 'tuple ("adaptive", ...)'),
    (("adaptive", [1, 2]), "coarse", 'tuple ("adaptive", ...)'),
    (('say "hi"\\\n\x07', None), "coarse", 'tuple ("say \\"hi\\"\\\\\\n\\u{7}", ...)'),
    (("fine", 2.0, 3.0), "coarse", "('fine', 2.0, 3.0)"),
    ((2.0, "fine"), "coarse", "(2.0, 'fine')"),
    (2.0, "coarse", "2.0"),
    (None, "coarse", "None"),
]


@pytest.mark.parametrize("value, read_back, warned", MODE_CASES, ids=repr)
def test_mode_parsing(square, value, read_back, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        square.mode = value
    assert square.mode == read_back
    assert [str(w.message) for w in caught] == ([FALLBACK.format(warned)] if warned else [])
    for w in caught:
        assert w.category is UserWarning
        assert w.filename == __file__  # stack level 1: the line that assigned


def test_constructor_parses_mode_but_none_means_coarse_silently():
    edges = polygon_edges([[0, 0], [1, 0], [0, 1]])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert tm.FaceInput(1, edges).mode == "coarse"
        assert tm.FaceInput(1, edges, mode=None).mode == "coarse"
        assert tm.FaceInput(1, edges, mode=("fine", 0.5)).mode == ("fine", 0.5)
        assert caught == []
        assert tm.FaceInput(1, edges, mode=[1]).mode == "coarse"
    assert [str(w.message) for w in caught] == [FALLBACK.format("[1]")]


@pytest.mark.parametrize("value, description", [
    (["fine"], "['fine']"),
    (BadRepr(), None),
    (("adaptive", {"nu": 2}), 'tuple ("adaptive", ...)'),
])
def test_mode_problems_never_raise_even_with_warnings_as_errors(square, value, description):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        square.mode = "fine"
        square.mode = value
        assert square.mode == "coarse"
        face = tm.FaceInput(2, square.boundary_edges, mode=value)
        assert face.mode == "coarse"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        square.mode = value
    [w] = caught
    text = str(w.message)
    if description is not None:
        assert text == FALLBACK.format(description)
    else:  # the failing repr is replaced by a placeholder naming the type
        assert text.startswith("tessara-mesher: unrecognized mesh mode (") and "BadRepr" in text


def wire_points(face):
    """Wire points of a single-wire face whose edges chain end to start."""
    pts = []
    for e in face.boundary_edges:
        pts.extend(e.uv_points[:-1])
    return pts


def check_mesh(face, out):
    pts = wire_points(face) + out.interior_uv_vertices
    assert out.num_boundary_vertices == len(wire_points(face))
    assert out.triangles, "a face mesh has triangles"
    for t in out.triangles:
        assert all(0 <= i < len(pts) for i in t)
        (a, b, c) = (pts[i] for i in t)
        assert (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]) > 0, "counter-clockwise"


def test_mesh_face_modes_refine_as_documented():
    coarse = tm.mesh_face(square_face(mode="coarse"))
    fine_default = tm.mesh_face(square_face(size=4.0, mode="fine"))
    fine_one = tm.mesh_face(square_face(size=4.0, mode=("fine", 1.0)))
    fine_half = tm.mesh_face(square_face(size=4.0, mode=("fine", 0.5)))
    check_mesh(square_face(), coarse)
    check_mesh(square_face(size=4.0), fine_half)
    assert len(coarse.triangles) == 2 and coarse.interior_uv_vertices == []
    assert fine_default.triangles == fine_one.triangles
    assert len(fine_half.triangles) > len(fine_one.triangles) > 2
    # unknown names mesh as coarse, silently
    assert tm.mesh_face(square_face(size=4.0, mode="FINE")).triangles == tm.mesh_face(
        square_face(size=4.0)).triangles


def test_adaptive_without_field_uses_the_unit_default_and_with_field_uses_it():
    plain = tm.mesh_face(square_face(mode="adaptive"))
    with_number = tm.mesh_face(square_face(mode=("adaptive", 3.0)))
    default_dict = dict(DICT, target_h=[1.0] * 4)
    with_default = tm.mesh_face(square_face(mode=("adaptive", default_dict)))
    assert plain.triangles == with_number.triangles == with_default.triangles
    assert plain.interior_uv_vertices == with_default.interior_uv_vertices
    small = tm.mesh_face(square_face(mode=("adaptive", DICT)))   # target 0.2
    check_mesh(square_face(), small)
    assert len(small.triangles) > 4 * len(plain.triangles)


def test_mesh_face_with_a_hole():
    outer = polygon_edges(circle_points(0, 0, 1.0, 24))
    hole = polygon_edges(circle_points(0, 0, 0.4, 12, clockwise=True), first_id=100)
    out = tm.mesh_face(tm.FaceInput(5, outer, holes=[hole]))
    assert out.face_id == 5 and out.num_boundary_vertices == 36
    centroid_inside_hole = 0
    pts = wire_points(tm.FaceInput(5, outer)) + wire_points(tm.FaceInput(5, hole)) + out.interior_uv_vertices
    for t in out.triangles:
        cu = sum(pts[i][0] for i in t) / 3
        cv = sum(pts[i][1] for i in t) / 3
        centroid_inside_hole += (cu * cu + cv * cv) < 0.3 ** 2
    assert centroid_inside_hole == 0


@pytest.mark.parametrize("face, message", [
    (tm.FaceInput(1, []), "invalid input: boundary_edges must not be empty"),
    (square_face(mode=("fine", -1)), "invalid input: target_edge_length must be positive, got -1"),
    (square_face(mode=("fine", 1e-5)), "invalid input: target_edge_length 0.00001 asks for about "
     "23094010768 triangles on this face; at most 50000000 are meshed"),
    (square_face(mode=("fine", 1e-320)), "invalid input: target_edge_length "
     + "0." + "0" * 319 + "1" + " asks for about an unbounded number of triangles on this face; "
     "at most 50000000 are meshed"),
], ids=["empty", "negative-target", "tiny-target", "underflowing-target"])
def test_mesh_face_raises_core_errors_as_value_error(face, message):
    with pytest.raises(ValueError) as info:
        tm.mesh_face(face)
    assert str(info.value) == message


@pytest.mark.parametrize("call", [
    lambda: tm.mesh_face(),
    lambda: tm.mesh_face(square_face(), square_face()),
    lambda: tm.mesh_face(inputs=square_face()),
    lambda: tm.EdgeInput(1),
    lambda: tm.FaceInput(1, [], [], True, None, 5),
], ids=["missing", "surplus", "wrong-keyword", "edge-missing", "face-surplus"])
def test_missing_or_surplus_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_type_stubs_cover_the_module_with_its_parameter_names():
    import ast
    import pathlib

    stub = pathlib.Path(__file__).resolve().parents[2] / "python" / "tessara_mesher-stubs" / "__init__.pyi"
    tree = ast.parse(stub.read_text())
    defs = {n.name: n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert set(defs) == {n for n in vars(tm) if not n.startswith("__")}
    for name, node in defs.items():
        obj = getattr(tm, name)
        if isinstance(node, ast.FunctionDef):
            assert [a.arg for a in node.args.args] == list(inspect.signature(obj).parameters), name
        elif obj.__text_signature__:
            init = next(n for n in node.body if isinstance(n, ast.FunctionDef) and n.name == "__init__")
            assert [a.arg for a in init.args.args[1:]] == [
                p.split("=")[0].strip() for p in obj.__text_signature__.strip("()").split(",")], name


def test_a_self_touching_wire_meshes_like_a_clean_face():
    # twelve points of a wire of size 1e-3, point 9 on segment 5-6, fine
    # target 4.5e-5: refinement used to spend minutes near the touch
    pts = [(0.0001947099844878383, 7.952045341741108e-05), (0.00017203465136648327, 0.00023238236741908954),
           (5.38860964844188e-05, 0.0003075420249402916), (-0.00031596137407970305, 0.0003413693403021707),
           (-0.0002789266109788934, 0.00012840121328003794), (-0.0004280305737225857, -2.721965536414495e-05),
           (-0.00037260512621993834, -3.9381467775037456e-05), (7.845829463612678e-05, -0.00031024681349246704),
           (0.00024043622077405164, -0.00029649540219970776), (-0.00035347859235073954, 5.059077895794649e-05),
           (0.0002485405796368219, -0.00019849842295191838), (0.0002592914671177692, -2.349766446615287e-05)]
    face = tm.FaceInput(1, [tm.EdgeInput(0, [list(p) for p in pts] + [list(pts[0])])], mode=("fine", 4.5e-5))
    out = tm.mesh_face(face)
    assert 0 < len(out.triangles) < 2000
    assert len(out.interior_uv_vertices) < 1000
