import inspect
import math

import pytest

import tessara_mesher as tm


def grid(n, bump=0.0):
    """(n+1)^2 lattice on the unit square, lifted to a gentle dome; the
    boundary ring is numbered first. Returns (vertices, triangles, ring)."""
    pts = [(i, j) for j in range(n + 1) for i in range(n + 1)]
    ring = [p for p in pts if 0 in p or n in p]
    inner = [p for p in pts if p not in ring]
    order = ring + inner
    index = {p: k for k, p in enumerate(order)}
    verts = [
        [i / n, j / n, bump * math.sin(math.pi * i / n) * math.sin(math.pi * j / n)]
        for i, j in order
    ]
    tris = []
    for j in range(n):
        for i in range(n):
            a, b = index[(i, j)], index[(i + 1, j)]
            c, d = index[(i + 1, j + 1)], index[(i, j + 1)]
            tris += [[a, b, c], [a, c, d]]
    return verts, tris, len(ring)


def cylinder(nr, nz, height):
    verts = [
        [math.cos(2 * math.pi * k / nr), math.sin(2 * math.pi * k / nr), height * j / nz]
        for j in range(nz + 1)
        for k in range(nr)
    ]
    tris = []
    for j in range(nz):
        for k in range(nr):
            a, b = j * nr + k, j * nr + (k + 1) % nr
            tris += [[a, b, b + nr], [a, b + nr, a + nr]]
    return verts, tris


@pytest.mark.parametrize(
    "fn, sig, summary",
    [
        (
            tm.optimize_mesh_3d,
            "(vertices, triangles, target_h, num_boundary_vertices, passes=3, collapse_ratio=0.3)",
            "Optimize a 3D triangle mesh by collapsing short edges and swapping for quality.",
        ),
        (
            tm.collapse_periodic_mesh_3d,
            "(vertices, triangles, passes=3, collapse_ratio=0.7)",
            "Collapse-only 3D mesh optimizer for periodic surfaces.",
        ),
    ],
)
def test_signature_and_docstring(fn, sig, summary):
    assert fn.__text_signature__ == sig
    assert fn.__doc__.splitlines()[0] == summary
    params = inspect.signature(fn).parameters.values()
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)


def check_mesh(verts, tris):
    assert isinstance(verts, list) and isinstance(tris, list)
    assert all(isinstance(p, list) and len(p) == 3 and all(isinstance(x, float) for x in p) for p in verts)
    assert all(isinstance(t, list) and len(t) == 3 and all(isinstance(i, int) for i in t) for t in tris)
    keys = {tuple(sorted(t)) for t in tris}
    assert len(keys) == len(tris) and all(len(set(k)) == 3 and max(k) < len(verts) for k in keys)


def normal_z(verts, t):
    (ax, ay, _), (bx, by, _), (cx, cy, _) = (verts[i] for i in t)
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)


def test_optimize_refines_a_dome_keeping_the_boundary():
    verts, tris, ring = grid(6, bump=0.2)
    snapshot = [list(p) for p in verts], [list(t) for t in tris]
    target = [0.06 + 0.06 * p[0] for p in verts]
    out = tm.optimize_mesh_3d(verts, tris, target, ring)
    assert isinstance(out, tuple) and len(out) == 2
    new_v, new_t = out
    check_mesh(new_v, new_t)
    assert len(new_t) > len(tris)
    assert new_v[:ring] == verts[:ring]
    assert all(normal_z(new_v, t) > 0 for t in new_t)
    assert (verts, tris) == snapshot  # arguments are copied, not modified


def test_keywords_in_any_order_and_defaults():
    verts, tris, ring = grid(5)
    target = [0.5] * len(verts)
    positional = tm.optimize_mesh_3d(verts, tris, target, ring, 3, 0.3)
    assert tm.optimize_mesh_3d(verts, tris, target, ring) == positional
    assert tm.optimize_mesh_3d(collapse_ratio=0.3, num_boundary_vertices=ring, target_h=target,
                               triangles=tris, vertices=verts) == positional
    cv, ct = cylinder(12, 4, 2.0)
    assert tm.collapse_periodic_mesh_3d(cv, ct) == tm.collapse_periodic_mesh_3d(
        triangles=ct, collapse_ratio=0.7, vertices=cv, passes=3)


def test_periodic_collapse_keeps_positions():
    verts, tris = cylinder(12, 4, 2.0)
    verts[13] = [math.cos(0.02), math.sin(0.02), verts[13][2]]  # one short seam-side edge
    new_v, new_t = tm.collapse_periodic_mesh_3d(verts, tris)
    check_mesh(new_v, new_t)
    assert len(new_v) == len(verts) - 1
    assert all(p in verts for p in new_v)


def test_target_length_mismatch():
    verts, tris, _ = grid(2)
    with pytest.raises(ValueError) as err:
        tm.optimize_mesh_3d(verts, tris, [1.0] * (len(verts) - 1), 0)
    assert str(err.value) == f"target_h length ({len(verts) - 1}) must match vertices length ({len(verts)})"


@pytest.mark.parametrize("ntris", [8, 1])
@pytest.mark.parametrize("call", ["optimize", "periodic"])
def test_index_beyond_vertices_raises_index_error(call, ntris):
    verts, tris, _ = grid(2)
    tris = tris[:ntris]
    tris[-1] = [0, 1, 99]
    with pytest.raises(IndexError, match=rf"triangle {ntris - 1} .*99"):
        if call == "optimize":
            tm.optimize_mesh_3d(verts, tris, [1.0] * len(verts), 0)
        else:
            tm.collapse_periodic_mesh_3d(verts, tris)


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"vertices": "abc"}, TypeError, None),
        ({"triangles": [[0, 1]]}, ValueError, "expected a sequence of length 3 (got 2)"),
        ({"triangles": [[0, 1, -1]]}, OverflowError, None),
        ({"passes": 1.5}, TypeError, "argument 'passes'"),
        ({"collapse_ratio": "x"}, TypeError, "argument 'collapse_ratio'"),
    ],
)
def test_argument_conversion_errors(kwargs, exc, text):
    verts, tris = cylinder(6, 2, 1.0)
    args = {"vertices": verts, "triangles": tris, **kwargs}
    with pytest.raises(exc) as err:
        tm.collapse_periodic_mesh_3d(**args)
    if text:
        assert text in str(err.value)
    with pytest.raises(TypeError):
        tm.collapse_periodic_mesh_3d(verts)
