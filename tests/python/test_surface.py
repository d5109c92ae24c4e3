"""Surface repair entry points: signatures, conversions, result shapes,
index errors, and a face-by-face assembly run end to end."""

import collections
import inspect
import math

import numpy as np
import pytest

import tessara_mesher as tm

CUBE_V = [[float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)] for i in range(8)]
CUBE_QUADS = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]


def cube_faces():
    """Each square of the unit cube as its own face: 4 private vertices and
    2 outward triangles, as a face-by-face mesher would hand them over."""
    verts, tris, ranges = [], [], []
    for q in CUBE_QUADS:
        base = len(verts)
        verts += [CUBE_V[i] for i in q]
        tris += [[base, base + 1, base + 2], [base, base + 2, base + 3]]
        ranges.append((base, base + 4))
    return verts, tris, ranges


def signed_volume(v, tris):
    v = np.asarray(v, dtype=float)
    t = np.asarray(tris, dtype=int).reshape(-1, 3)
    return float(np.einsum("ij,ij->i", v[t[:, 0]], np.cross(v[t[:, 1]], v[t[:, 2]])).sum() / 6.0)


SIGNATURES = [
    ("remap_tris", "(triangles, remap, dedup=False, flip=False)"),
    ("bbox_diagonal", "(vertices)"),
    ("collect_wire_uv", "(edges, reversed)"),
    ("merge_vertices_with_remap", "(vertices, tol=None)"),
    ("merge_vertices_between_faces", "(vertices, face_ranges, tol=None)"),
    ("merge_vertices", "(vertices, triangles, tol=None)"),
    ("fix_normals_bfs", "(vertices, triangles_by_solid_by_face)"),
    ("fill_boundary_holes", "(vertices, triangles)"),
    ("close_open_edges", "(vertices, triangles)"),
    ("refine_surface_to_edge_length", "(vertices, triangles, max_edge_length)"),
    ("merge_boundary_only_3d", "(vertices, n_boundary)"),
    ("cleanup_non_manifold", "(vertices, triangles)"),
    ("add_multi_ring_pole_fan", "(verts_uv, tris, boundary_row, u0, u1, v_pole, v_boundary, pole_at_top)"),
]


def test_registered_in_order_with_signatures():
    names = [n for n in vars(tm) if n in dict(SIGNATURES)]
    assert names == [n for n, _ in SIGNATURES]
    for name, sig in SIGNATURES:
        fn = getattr(tm, name)
        assert fn.__text_signature__ == sig
        assert str(inspect.signature(fn)) == sig
    assert tm.fill_boundary_holes.__doc__.endswith(
        "Returns the original triangles plus any new hole-filling triangles.")
    assert "fill_boundary_holes\nfor complex" in tm.close_open_edges.__doc__
    assert "gap.  More robust" in tm.close_open_edges.__doc__


def test_assembly_pipeline_closes_the_cube():
    verts, tris, ranges = cube_faces()
    nv, remap = tm.merge_vertices_between_faces(verts, ranges)
    assert len(nv) == 8 and len(remap) == 24
    welded = tm.remap_tris(tris, remap, dedup=True)
    assert len(welded) == 12
    # Reverse two faces, orient them back per solid.
    by_face = {f: welded[2 * f:2 * f + 2] for f in range(6)}
    by_face[1] = [[a, c, b] for a, b, c in by_face[1]]
    by_face[4] = [[a, c, b] for a, b, c in by_face[4]]
    fixed = tm.fix_normals_bfs(nv, {3: by_face})
    assert sorted(fixed) == [3] and sorted(fixed[3]) == list(range(6))
    all_tris = [t for f in range(6) for t in fixed[3][f]]
    assert signed_volume(nv, all_tris) == pytest.approx(1.0)
    # Remove a face: fan filling restores a closed, consistently wound cube.
    holed = [t for f in range(6) if f != 2 for t in fixed[3][f]]
    assert tm.cleanup_non_manifold(nv, holed) == holed  # four-edge hole: left open
    filled = tm.fill_boundary_holes(nv, holed)
    assert len(filled) == 12 and signed_volume(nv, filled) == pytest.approx(1.0)
    nv2, t2 = tm.refine_surface_to_edge_length(nv, filled, 0.75)
    assert len(t2) == 48 and signed_volume(nv2, t2) == pytest.approx(1.0)


def test_result_shapes_and_defaults():
    v = [[0, 0, 0], [0, 0, 0], [1, 0, 0], [0, 1, 0]]
    t = [[0, 2, 3], [1, 3, 2]]
    assert tm.merge_vertices(v, t) == tm.merge_vertices(v, t, None) == tm.merge_vertices(v, t, tol=None)
    nv, nt = tm.merge_vertices(v, t)
    assert nv == [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]] and nt == [[0, 1, 2], [0, 2, 1]]
    assert all(type(x) is float for p in nv for x in p)
    assert tm.merge_vertices_with_remap(v) == (nv, [0, 0, 1, 2])
    assert tm.merge_vertices_with_remap([]) == ([], [])
    assert tm.merge_boundary_only_3d(v, 3) == ([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], [0, 0, 1, 2])
    assert tm.remap_tris(flip=True, remap=[0, 1, 2], triangles=[[0, 1, 2]]) == [[0, 2, 1]]
    assert tm.bbox_diagonal([]) == 0.0 and tm.bbox_diagonal([[0, 0, 0], [3, 4, 12]]) == 13.0
    assert tm.collect_wire_uv([[[0, 0], [1, 0]], [[1, 1], [1, 0]], [[1, 1], [0, 0]]], [False, True, False]) == [
        [0.0, 0.0], [1.0, 0.0], [1.0, 1.0]]
    out = tm.fix_normals_bfs([[0, 0, 0], [1, 0, 0], [0, 1, 0]], {0: {1: [[0, 1, 2]]}, 5: {2: []}})
    assert out in ({0: {1: [[0, 1, 2]]}, 5: {}}, {0: {1: [[0, 2, 1]]}, 5: {}})
    sub = collections.OrderedDict({0: collections.defaultdict(list, {1: np.array([[0, 1, 2]])})})
    assert tm.fix_normals_bfs([[0, 0, 0], [1, 0, 0], [0, 1, 0]], sub) == {0: {1: out[0][1]}}
    uv, tris = tm.add_multi_ring_pole_fan([[0, 1], [2, 1]], [], [(0.0, 0), (2.0, 1)], 0, 4, 0, 1, True)
    assert len(uv) == 7 and len(tris) == 5 and uv[-1] == [2.0, 0.0]


def test_numpy_inputs_match_lists():
    verts, tris, ranges = cube_faces()
    va, ta = np.array(verts), np.array(tris, dtype=np.int64)
    assert tm.merge_vertices(va, ta) == tm.merge_vertices(verts, tris)
    assert tm.cleanup_non_manifold(va, ta.astype(np.uint32)) == tm.cleanup_non_manifold(verts, tris)
    assert tm.merge_vertices_between_faces(va, ranges) == tm.merge_vertices_between_faces(verts, ranges)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: tm.merge_vertices_between_faces([[0, 0, 0]], [[0, 1]]), TypeError,
     "argument 'face_ranges': 'list' object cannot be converted to 'tuple'"),
    (lambda: tm.merge_vertices_between_faces([[0, 0, 0]], [(0, 1, 2)]), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda: tm.add_multi_ring_pole_fan([], [], [[0.0, 1]], 0, 1, 0, 1, True), TypeError, "'boundary_row'"),
    (lambda: tm.fix_normals_bfs([], [1]), TypeError,
     "argument 'triangles_by_solid_by_face': 'list' object cannot be converted to 'dict'"),
    (lambda: tm.fix_normals_bfs([], {0: [[0, 1, 2]]}), TypeError, "cannot be converted to 'dict'"),
    (lambda: tm.fix_normals_bfs([], {-1: {}}), OverflowError, ""),
    (lambda: tm.remap_tris("abc", [0]), TypeError, ""),
    (lambda: tm.remap_tris([[0, 1]], [0, 1]), ValueError, "expected a sequence of length 3 (got 2)"),
    (lambda: tm.remap_tris([[0, 1, 2]], [0, 1, 2], dedup=1), TypeError, "argument 'dedup'"),
    (lambda: tm.merge_vertices([[0, 0, 0]], [], tol="x"), TypeError, "argument 'tol'"),
    (lambda: tm.merge_boundary_only_3d([], -1), OverflowError, ""),
    (lambda: tm.bbox_diagonal(), TypeError, ""),
])
def test_conversion_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


TRI3 = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]


@pytest.mark.parametrize("call, text", [
    (lambda: tm.remap_tris([[0, 1, 2], [0, 1, 3]], [0, 1, 2]), "triangle 1: index 3"),
    (lambda: tm.merge_vertices(TRI3, [[0, 1, 2], [2, 1, 7]]), "triangle 1: index 7"),
    (lambda: tm.fix_normals_bfs(TRI3, {4: {8: [[0, 1, 2], [0, 1, 9]]}}), "solid 4, face 8, triangle 1: index 9"),
    (lambda: tm.refine_surface_to_edge_length(TRI3, [[0, 1, 3]], 0.1), "triangle 0: index 3"),
    (lambda: tm.close_open_edges(TRI3, [[0, 1, 5]]), "index 5"),
    (lambda: tm.cleanup_non_manifold(TRI3, [[0, 1, 5]]), "index 5"),
])
def test_index_errors(call, text):
    with pytest.raises(IndexError, match=text):
        call()


def test_index_tolerant_operations():
    # fill_boundary_holes never reads positions; the pole fan copies row
    # indices unchecked.
    assert tm.fill_boundary_holes([], [[5, 6, 7]]) == [[5, 6, 7]]
    _, tris = tm.add_multi_ring_pole_fan([], [], [(0.0, 90), (1.0, 91)], 0, 1, 0, 1, False)
    assert [2, 91, 90] in tris


def test_non_finite_and_degenerate_inputs_do_not_crash():
    nan, inf = math.nan, math.inf
    v = [[nan, 0, 0], [inf, -inf, 0], [1e308, -1e308, 0], [0, 0, 0], [0, 0, 0]]
    t = [[0, 1, 2], [2, 3, 4], [4, 4, 4], [0, 1, 2]]
    for tol in (None, 0.0, -1.0, nan, inf, 1e-300):
        nv, remap = tm.merge_vertices_with_remap(v, tol)
        assert len(remap) == 5 and all(r < len(nv) for r in remap)
        tm.merge_vertices_between_faces(v, [(0, 2), (2, 99)], tol)
    tm.merge_boundary_only_3d(v, 5)
    tm.fix_normals_bfs(v, {0: {0: t}, 1: {0: t[:1], 1: t[1:]}})
    tm.cleanup_non_manifold(v, t)
    tm.close_open_edges(v, t)
    tm.refine_surface_to_edge_length(v, t, nan)
    assert tm.bbox_diagonal([[nan, nan, nan]]) == math.inf


@pytest.mark.parametrize("limit, estimate", [
    (0.0, "more than 1000000000000000000"),
    (1e-320, "more than 1000000000000000000"),
    (1e-4, r"\d+"),
])
def test_refinement_far_below_the_edges_is_refused_with_its_estimate(limit, estimate):
    v, t, _ = cube_faces()
    with pytest.raises(ValueError, match=rf"^invalid input: max_edge_length \S+ asks for about {estimate} "
                                         r"triangles, more than the 8388608 allowed$"):
        tm.refine_surface_to_edge_length(v, t, limit)
