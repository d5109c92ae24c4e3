"""MeshAdapt entry points: results, incremental use, argument and size-field errors."""

import collections
import math

import pytest

import tessara_mesher as tm

SQUARE = [[0, 0], [4, 0], [4, 4], [0, 4]]


def field(target=0.5, e=1.0, f=0.0, g=1.0, nu=2, nv=2, box=(0.0, 4.0, 0.0, 4.0)):
    n = nu * nv
    return {
        "nu": nu, "nv": nv, "u_min": box[0], "u_max": box[1], "v_min": box[2], "v_max": box[3],
        "target_h": [target] * n, "metric_e": [e] * n, "metric_f": [f] * n, "metric_g": [g] * n,
    }


def assert_mesh(verts, tris):
    assert all(isinstance(p, list) and len(p) == 2 and all(isinstance(x, float) for x in p) for p in verts)
    for t in tris:
        assert isinstance(t, list) and all(isinstance(i, int) and 0 <= i < len(verts) for i in t)
        (au, av), (bu, bv), (cu, cv) = (verts[i] for i in t)
        assert (bu - au) * (cv - av) - (bv - av) * (cu - au) > 0


def test_triangle_comes_back_whole():
    verts, tris = tm.meshadapt_face([[0, 0], [1, 0], [0, 1]], field(target=0.01))
    assert verts == [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]
    assert tris == [[0, 1, 2]]


def test_square_refines_and_zero_iterations_is_the_initial_mesh():
    d = field()
    verts, tris = tm.meshadapt_face(SQUARE, d)
    assert_mesh(verts, tris)
    assert len(tris) > 10
    assert tm.meshadapt_face(SQUARE, d, max_iterations=0) == tm.meshadapt_face_init(SQUARE, d)


def test_step_iterates_on_its_own_output():
    d = field()
    verts, tris = tm.meshadapt_face_init(boundary_uv=SQUARE, size_field=d)
    first = True
    for _ in range(8):
        verts, tris, changed = tm.meshadapt_face_step_py(verts, tris, d, max_iterations=0)
        assert_mesh(verts, tris)
        assert isinstance(changed, bool)
        if first:
            assert changed
            first = False
        if not changed:
            break
    assert len(tris) > 10


def test_parallel_matches_single_faces_in_order():
    assert tm.meshadapt_faces_parallel([]) == []
    inputs = [([[0, 0], [s, 0], [s, s], [0, s]], field(target=0.3 + 0.1 * s)) for s in range(1, 6)]
    inputs.append(([[0, 0], [1, 1]], field()))
    out = tm.meshadapt_faces_parallel(inputs, max_iterations=4)
    assert out == [tm.meshadapt_face(p, d, 4) for p, d in inputs]
    assert all(isinstance(r, tuple) for r in out)
    assert out[-1] == ([], [])


class DictSub(dict):
    pass


def test_size_field_accepts_dict_subclass():
    verts, tris = tm.meshadapt_face(SQUARE, DictSub(field()))
    assert_mesh(verts, tris)


@pytest.mark.parametrize(
    "call",
    [
        lambda sf: tm.meshadapt_face(SQUARE, sf),
        lambda sf: tm.meshadapt_face_init(SQUARE, sf),
        lambda sf: tm.meshadapt_face_step_py([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]], sf),
    ],
    ids=["face", "init", "step"],
)
@pytest.mark.parametrize("bad", [[1, 2], None, "abc", collections.OrderedDict], ids=["list", "none", "str", "type"])
def test_size_field_must_be_a_dict(call, bad):
    with pytest.raises(ValueError, match="^size_field must be a dict$"):
        call(bad)


def test_parallel_checks_every_size_field_in_order():
    d = field()
    with pytest.raises(ValueError, match="^each size_field must be a dict$"):
        tm.meshadapt_faces_parallel([(SQUARE, d), (SQUARE, 5)])
    # A parse failure of an earlier dict wins over a later non-dict.
    broken = dict(d, target_h="abc")
    with pytest.raises(TypeError, match="argument 'target_h'"):
        tm.meshadapt_faces_parallel([(SQUARE, broken), (SQUARE, 5)])


@pytest.mark.parametrize(
    "change, exc",
    [
        ({"nu": -1}, OverflowError),
        ({"target_h": "abc"}, TypeError),
        ({"metric_e": [1.0, "x", 1.0, 1.0]}, TypeError),
        # Grids that interpolation cannot read are rejected up front.
        ({"nu": 0}, ValueError),
        ({"metric_g": [1.0]}, ValueError),
    ],
)
def test_size_field_parse_failures_are_raised(change, exc):
    with pytest.raises(exc):
        tm.meshadapt_face(SQUARE, dict(field(), **change))


def test_size_field_missing_key_fails():
    d = field()
    del d["metric_f"]
    with pytest.raises(Exception):
        tm.meshadapt_face_init(SQUARE, d)


def test_step_rejects_out_of_range_triangle():
    with pytest.raises(ValueError, match="^triangle vertex index out of bounds$"):
        tm.meshadapt_face_step_py([[0, 0], [1, 0], [0, 1], [1, 1], [2, 2]], [[0, 1, 7]], field())


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: tm.meshadapt_face("abc", field()), TypeError, None),
        (lambda: tm.meshadapt_face([[0, 0, 0]], field()), ValueError, r"expected a sequence of length 2 \(got 3\)"),
        (lambda: tm.meshadapt_face(SQUARE, field(), -1), OverflowError, None),
        (lambda: tm.meshadapt_face(SQUARE, field(), 1.5), TypeError, "argument 'max_iterations'"),
        (lambda: tm.meshadapt_face_step_py(SQUARE, [[0, -1, 2]], field()), OverflowError, None),
        (lambda: tm.meshadapt_faces_parallel([[SQUARE, field()]]), TypeError, "argument 'inputs'"),
        (
            lambda: tm.meshadapt_faces_parallel([(SQUARE, field(), 3)]),
            ValueError,
            "expected tuple of length 2, but got tuple of length 3",
        ),
        (lambda: tm.meshadapt_face(SQUARE), TypeError, None),
        (lambda: tm.meshadapt_face_init(SQUARE, field(), 3), TypeError, None),
    ],
)
def test_argument_conversion_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


@pytest.mark.parametrize(
    "fn, signature, first_line",
    [
        (tm.meshadapt_face, "(boundary_uv, size_field, max_iterations=10)",
         "Mesh a parametric surface face using the MeshAdapt algorithm."),
        (tm.meshadapt_faces_parallel, "(inputs, max_iterations=10)", None),
        (tm.meshadapt_face_init, "(boundary_uv, size_field)", "Build the initial CDT mesh for incremental MeshAdapt."),
        (tm.meshadapt_face_step_py, "(vertices_uv, triangles, size_field, max_iterations=10)",
         "Run one MeshAdapt iteration on a mesh given as flat arrays."),
    ],
)
def test_signatures_and_docstrings(fn, signature, first_line):
    assert fn.__text_signature__ == signature
    if first_line is not None:
        assert fn.__doc__.splitlines()[0] == first_line


@pytest.mark.parametrize("target", [0.0, -1.0, 1e-300, float("nan")])
def test_fields_asking_for_unboundedly_many_triangles_are_refused(target):
    with pytest.raises(ValueError, match=r"^invalid input: size field asks for about more than \d+ triangles, "
                                         r"more than the 4194304 allowed \(target_h down to "):
        tm.meshadapt_face(SQUARE, field(target=target))


def test_iteration_counts_beyond_any_use_are_capped():
    d = field(target=1.0)
    d["target_h"] = [0.0, 1.0, 1.0, 1.0]  # refines towards one node for ever
    verts, tris = tm.meshadapt_face(SQUARE, d, max_iterations=2**64 - 1)
    assert tris and all(0 <= i < len(verts) for t in tris for i in t)
    assert tm.meshadapt_face(SQUARE, field(), 2**64 - 1)[1]


def _strip_with_rounded_top(v0, dents):
    """A 1 x v0 strip whose top wire holds points on v = v0 and one ulp off
    it, as a 1-D mesh of a fillet's edge gives them."""
    us = [0.9, 0.8, 0.62, 0.5, 0.31, 0.3, 0.12]
    top = [[u, math.nextafter(v0, 0.0 if d < 0 else 1.0) if d else v0] for u, d in zip(us, dents)]
    return [[0.0, 0.0], [1.0, 0.0], [1.0, v0]] + top + [[0.0, v0]]


@pytest.mark.parametrize("v0", [0.1, 0.3, 0.7, 1 / 3])
@pytest.mark.parametrize("dents", [(0, -1, 0, 0, -1, 0, 1), (-1, -1, 0, 1, -1, -1, 0), (1, 0, -1, 0, 1, 0, -1)])
def test_every_wire_point_survives_near_collinear_runs(v0, dents):
    poly = _strip_with_rounded_top(v0, dents)
    d = field(target=v0 / 3, box=(0.0, 1.0, 0.0, v0))
    init_v, init_t = tm.meshadapt_face_init(poly, d)
    assert len(init_t) == len(poly) - 2  # no sliver outside the wire
    verts, tris = tm.meshadapt_face(poly, d)
    assert_mesh(verts, tris)
    assert {tuple(p) for p in map(lambda q: (float(q[0]), float(q[1])), poly)} <= {tuple(p) for p in verts}
    # every wire segment is a boundary edge of the result
    index = {tuple(p): i for i, p in enumerate(verts)}
    count = collections.Counter(frozenset(e) for t in tris for e in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])))
    for a, b in zip(poly, poly[1:] + poly[:1]):
        assert count[frozenset((index[tuple(map(float, a))], index[tuple(map(float, b))]))] == 1
