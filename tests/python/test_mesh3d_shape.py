"""optimize_mesh_3d on closed shells keeps the solid: the topology, the
surface, the volume and the sharp edges, over few and many passes.

Shells: analytic ones generated here (a torus and a UV sphere of long thin
triangles, a capped cylinder whose caps are slivered fans, a box with sharp
creases and jittered face vertices) and the closed CAD solids of the corpus."""

import math

import numpy as np
import pytest

import tessara_mesher as tm

try:
    import cad_corpus
except ImportError:  # the corpus data is optional
    cad_corpus = None

CREASE_COS = math.cos(math.radians(60.0))  # the optimiser's crease threshold
FOLD_COS = math.cos(math.radians(150.0))


def torus(nu=96, nv=16, big=3.0, small=1.0):
    v = [[(big + small * math.cos(2 * math.pi * j / nv)) * math.cos(2 * math.pi * i / nu),
          (big + small * math.cos(2 * math.pi * j / nv)) * math.sin(2 * math.pi * i / nu),
          small * math.sin(2 * math.pi * j / nv)] for i in range(nu) for j in range(nv)]
    t = []
    for i in range(nu):
        for j in range(nv):
            a, b = i * nv + j, ((i + 1) % nu) * nv + j
            c, d = ((i + 1) % nu) * nv + (j + 1) % nv, i * nv + (j + 1) % nv
            t += [[a, b, c], [a, c, d]]
    return v, t


def sphere(nlon=48, nlat=16):
    v = [[0.0, 0.0, 1.0]]
    for k in range(1, nlat):
        th = math.pi * k / nlat
        v += [[math.sin(th) * math.cos(2 * math.pi * i / nlon), math.sin(th) * math.sin(2 * math.pi * i / nlon),
               math.cos(th)] for i in range(nlon)]
    v.append([0.0, 0.0, -1.0])
    south = len(v) - 1
    ring = lambda k, i: 1 + (k - 1) * nlon + i % nlon  # noqa: E731
    t = [[0, ring(1, i), ring(1, i + 1)] for i in range(nlon)]
    for k in range(1, nlat - 1):
        for i in range(nlon):
            t += [[ring(k, i), ring(k + 1, i), ring(k + 1, i + 1)], [ring(k, i), ring(k + 1, i + 1), ring(k, i + 1)]]
    t += [[south, ring(nlat - 1, i + 1), ring(nlat - 1, i)] for i in range(nlon)]
    return v, t


def capped_cylinder(n=40, rows=8, height=2.0):
    v = [[math.cos(2 * math.pi * i / n), math.sin(2 * math.pi * i / n), height * k / rows]
         for k in range(rows + 1) for i in range(n)]
    t = []
    for k in range(rows):
        for i in range(n):
            a, b = k * n + i, k * n + (i + 1) % n
            t += [[a, b, b + n], [a, b + n, a + n]]
    bottom, top = len(v), len(v) + 1
    v += [[0.0, 0.0, 0.0], [0.0, 0.0, height]]
    t += [[bottom, (i + 1) % n, i] for i in range(n)]
    t += [[top, rows * n + i, rows * n + (i + 1) % n] for i in range(n)]
    return v, t


def box(n=6, size=(2.0, 1.0, 1.5), jitter=0.3, seed=3):
    """Each face an n x n grid with random diagonals; face-interior vertices
    jittered within their face."""
    rng = np.random.default_rng(seed)
    index, v, t = {}, [], []

    def vid(p):
        key = tuple(p)
        if key not in index:
            index[key] = len(v)
            v.append([p[0] * size[0] / n, p[1] * size[1] / n, p[2] * size[2] / n])
        return index[key]

    for axis in range(3):
        for side in (0, n):
            u_ax, w_ax = [a for a in range(3) if a != axis]
            if side == 0:
                u_ax, w_ax = w_ax, u_ax  # outward winding on both sides
            if axis == 1:
                u_ax, w_ax = w_ax, u_ax
            for i in range(n):
                for j in range(n):
                    def corner(di, dj):
                        p = [0, 0, 0]
                        p[axis], p[u_ax], p[w_ax] = side, i + di, j + dj
                        return vid(p)
                    a, b, c, d = corner(0, 0), corner(1, 0), corner(1, 1), corner(0, 1)
                    t += [[a, b, c], [a, c, d]] if rng.random() < 0.5 else [[a, b, d], [b, c, d]]
    v = np.array(v)
    lo, hi = v.min(axis=0), v.max(axis=0)
    on_edge = ((np.isclose(v, lo) | np.isclose(v, hi)).sum(axis=1) >= 2)
    for k in np.nonzero(~on_edge)[0]:
        flat = np.isclose(v[k], lo) | np.isclose(v[k], hi)
        step = np.array(size) / n
        v[k, ~flat] += rng.uniform(-jitter, jitter, (~flat).sum()) * step[~flat]
    return v.tolist(), t


# -------------------------------------------------------------------- measures

def edges_with_triangles(t):
    e = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    tri = np.tile(np.arange(len(t)), 3)
    return e, tri


def normals(v, t):
    return np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])


def volume(v, t):
    return float(np.einsum("ij,ij->i", v[t[:, 0]], np.cross(v[t[:, 1]], v[t[:, 2]])).sum() / 6.0)


def check_closed_manifold(v, t):
    """Watertight, consistently wound, every vertex a single fan; returns
    the undirected edges with their two triangles (rows aligned)."""
    assert len({tuple(sorted(x)) for x in t.tolist()}) == len(t)
    assert (t[:, 0] != t[:, 1]).all() and (t[:, 1] != t[:, 2]).all() and (t[:, 0] != t[:, 2]).all()
    directed, tri = edges_with_triangles(t)
    # Consistent winding of a closed surface: each directed edge exactly once
    # and its reverse exactly once.
    keys = directed[:, 0] * len(v) + directed[:, 1]
    assert len(np.unique(keys)) == len(keys), "a directed edge repeats (winding or non-manifold)"
    rev = directed[:, 1] * len(v) + directed[:, 0]
    assert np.isin(rev, keys).all(), "an open edge"
    # Vertex manifold: the triangles around each vertex form one fan, i.e.
    # the number of distinct neighbours equals the number of triangles.
    nbrs = np.unique(np.sort(directed, axis=1), axis=0)
    deg = np.bincount(nbrs.ravel(), minlength=len(v))
    tris_at = np.bincount(t.ravel(), minlength=len(v))
    assert (deg == tris_at).all() and (tris_at >= 3).all(), "a pinched vertex"
    order = np.argsort(keys)
    pos = np.searchsorted(keys[order], rev)
    fwd = directed[:, 0] < directed[:, 1]
    return directed[fwd], tri[fwd], tri[order[pos]][fwd]


def dihedral_cos(v, t, t1, t2):
    n = normals(v, t)
    n1, n2 = n[t1], n[t2]
    return np.einsum("ij,ij->i", n1, n2) / (np.linalg.norm(n1, axis=1) * np.linalg.norm(n2, axis=1))


def point_segment_dist(p, a, b):
    ab = b - a
    s = np.clip(np.einsum("ij,ij->i", p - a, ab) / np.maximum(np.einsum("ij,ij->i", ab, ab), 1e-300), 0, 1)
    return np.linalg.norm(p - (a + s[:, None] * ab), axis=1)


def distance_to_triangles(points, v, t, tol):
    """For every point, its distance to the nearest triangle, computed
    exactly for the triangles whose box (grown by tol) holds the point;
    inf when none does."""
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    lo = np.minimum(np.minimum(a, b), c) - tol
    hi = np.maximum(np.maximum(a, b), c) + tol
    out = np.full(len(points), np.inf)
    for s in range(0, len(points), 256):
        p = points[s:s + 256]
        inside = ((p[:, None, :] >= lo[None]) & (p[:, None, :] <= hi[None])).all(axis=2)
        pi, ti = np.nonzero(inside)
        if len(pi) == 0:
            continue
        q, A, B, C = p[pi], a[ti], b[ti], c[ti]
        n = np.cross(B - A, C - A)
        nn = np.einsum("ij,ij->i", n, n)
        ok = nn > 0
        d_plane = np.einsum("ij,ij->i", q - A, n) / np.sqrt(np.where(ok, nn, 1.0))
        proj = q - (d_plane / np.sqrt(np.where(ok, nn, 1.0)))[:, None] * n
        inside_tri = ok.copy()
        for X, Y in ((A, B), (B, C), (C, A)):
            inside_tri &= np.einsum("ij,ij->i", np.cross(Y - X, proj - X), n) >= 0
        d = np.minimum.reduce([point_segment_dist(q, A, B), point_segment_dist(q, B, C), point_segment_dist(q, C, A)])
        d = np.where(inside_tri, np.abs(d_plane), d)
        np.minimum.at(out, s + pi, d)
    return out


def crease_segments(v, t):
    e, t1, t2 = check_closed_manifold(v, t)
    sharp = dihedral_cos(v, t, t1, t2) < CREASE_COS
    return e[sharp]


def distance_to_segments(points, v, segs):
    if len(segs) == 0:
        return np.full(len(points), np.inf)
    a, b = v[segs[:, 0]], v[segs[:, 1]]
    return np.array([point_segment_dist(np.broadcast_to(p, a.shape), a, b).min() for p in points])


def corners(v, segs):
    """Vertices where creases meet or turn sharply."""
    out = []
    deg = np.bincount(segs.ravel(), minlength=len(v))
    for k in np.nonzero(deg > 0)[0]:
        if deg[k] != 2:
            out.append(k)
            continue
        other = np.concatenate([segs[segs[:, 0] == k, 1], segs[segs[:, 1] == k, 0]])
        d0, d1 = v[other[0]] - v[k], v[other[1]] - v[k]
        if d0 @ d1 / (np.linalg.norm(d0) * np.linalg.norm(d1)) >= -CREASE_COS:
            out.append(k)
    return np.array(out, dtype=np.int64)


# ----------------------------------------------------------------------- cases

def analytic_shells():
    return {"torus": torus(), "sphere": sphere(), "capped cylinder": capped_cylinder(), "box": box()}


def corpus_shells():
    """The coarse tessellation of every CAD solid, or the fine one where the
    coarse one misses the exact volume by more than 2 % (vertices kept on a
    surface that far off cannot promise 1 %)."""
    if cad_corpus is None:
        return {}
    try:
        solids = list(cad_corpus.load_solids(sizes=("coarse", "fine")))
    except (OSError, KeyError):
        return {}
    chosen = {}
    for name, size, v, t, cad_volume, surface_volume in solids:
        rough = abs(surface_volume / cad_volume - 1.0) > 0.02
        if (size == "coarse") != rough:
            chosen[f"cad {name} ({size})"] = (v, t)
    return chosen


SHELLS = {**analytic_shells(), **corpus_shells()}


@pytest.fixture(scope="module", params=sorted(SHELLS))
def shell(request):
    v, t = SHELLS[request.param]
    v = np.asarray(v, dtype=np.float64)
    t = np.asarray(t, dtype=np.int64)
    e, _, _ = check_closed_manifold(v, t)  # the input is a valid closed shell
    h = float(np.median(np.linalg.norm(v[e[:, 0]] - v[e[:, 1]], axis=1)))
    segs = crease_segments(v, t)
    return request.param, v, t, h, segs


@pytest.mark.parametrize("passes", [3, 10, 50])
def test_closed_shell_keeps_topology_surface_volume_and_creases(shell, passes):
    name, v, t, h, segs = shell
    size = float(np.linalg.norm(v.max(axis=0) - v.min(axis=0)))
    ov, ot = tm.optimize_mesh_3d(v.tolist(), t.tolist(), [h] * len(v), 0, passes)
    ov, ot = np.asarray(ov, dtype=np.float64), np.asarray(ot, dtype=np.int64)
    assert len(ot) >= 4

    # Watertight, consistently wound, manifold, same genus, no fold.
    e, t1, t2 = check_closed_manifold(ov, ot)
    euler_in = len(v) - len(t) * 3 // 2 + len(t)
    assert len(ov) - len(e) + len(ot) == euler_in
    assert (dihedral_cos(ov, ot, t1, t2) > FOLD_COS).all(), "neighbour normals more than 150 degrees apart"
    assert volume(ov, ot) > 0  # still outward

    # Every vertex on the input surface.
    tol = 1e-9 * size
    assert (distance_to_triangles(ov, v, t, tol) <= tol).all()

    # The enclosed volume is kept.
    assert abs(volume(ov, ot) / volume(v, t) - 1.0) <= 0.01

    # Creases: the output's sharp edges lie on the input's, every corner is
    # still there, and the crease lines are still covered.
    out_segs = crease_segments(ov, ot)
    if len(segs):
        assert (distance_to_segments(ov[np.unique(out_segs)], v, segs) <= tol).all()
        for k in corners(v, segs):
            assert (np.abs(ov - v[k]).max(axis=1) == 0).any(), f"corner {k} moved"
        length = lambda w, s: float(np.linalg.norm(w[s[:, 0]] - w[s[:, 1]], axis=1).sum())  # noqa: E731
        assert length(ov, out_segs) >= 0.98 * length(v, segs)



# ------------------------------------------------------- periodic collapse

def jittered_torus(seed, nu=40, nv=12, big=3.0, small=1.0, amount=0.2):
    """A torus whose rows and columns are unevenly spaced, so that many
    edges fall below the collapse threshold."""
    rng = np.random.default_rng(seed)
    us = (np.arange(nu) + rng.uniform(-amount, amount, nu)) * 2 * math.pi / nu
    vs = (np.arange(nv) + rng.uniform(-amount, amount, nv)) * 2 * math.pi / nv
    v = [[(big + small * math.cos(b)) * math.cos(a), (big + small * math.cos(b)) * math.sin(a), small * math.sin(b)]
         for a in us for b in vs]
    return np.array(v), np.asarray(torus(nu, nv)[1], dtype=np.int64)


def jittered_cylinder(seed, n=36, rows=10, amount=0.3):
    rng = np.random.default_rng(seed)
    th = (np.arange(n) + rng.uniform(-amount, amount, n)) * 2 * math.pi / n
    z = np.sort(np.concatenate([[0.0, 3.0], rng.uniform(0.0, 3.0, rows - 1)]))
    v = np.array([[math.cos(a), math.sin(a), zz] for zz in z for a in th])
    t = []
    for k in range(rows):
        for i in range(n):
            a, b = k * n + i, k * n + (i + 1) % n
            t += [[a, b, b + n], [a, b + n, a + n]]
    return v, np.asarray(t, dtype=np.int64)


@pytest.mark.parametrize("seed", range(8))
def test_periodic_collapse_never_turns_a_triangle_over(seed):
    # Torus: closed, so it must stay a closed manifold of the same genus,
    # every triangle facing the way the exact surface faces at its centre.
    v, t = jittered_torus(seed)
    ov, ot = (np.asarray(x) for x in tm.collapse_periodic_mesh_3d(v.tolist(), t.tolist(), 3))
    assert len(ot) < len(t)
    e, t1, t2 = check_closed_manifold(ov, ot)
    assert len(ov) - len(e) + len(ot) == 0
    assert (dihedral_cos(ov, ot, t1, t2) > FOLD_COS).all()
    c = ov[ot].mean(axis=1)
    ring = c * [1, 1, 0]
    ring = 3.0 * ring / np.linalg.norm(ring, axis=1)[:, None]
    assert (np.einsum("ij,ij->i", normals(ov, ot), c - ring) > 0).all()

    # A cylinder's lateral face: open at both ends, every triangle outward.
    v, t = jittered_cylinder(seed)
    ov, ot = (np.asarray(x) for x in tm.collapse_periodic_mesh_3d(v.tolist(), t.tolist(), 3))
    assert len(ot) < len(t)
    radial = ov[ot].mean(axis=1) * [1, 1, 0]
    assert (np.einsum("ij,ij->i", normals(ov, ot), radial) > 0).all()
    n = normals(ov, ot)
    directed, tri = edges_with_triangles(ot)
    key = np.sort(directed, axis=1)
    _, inv, cnt = np.unique(key, axis=0, return_inverse=True, return_counts=True)
    assert cnt.max() <= 2
    pairs = {}
    for k, tt in zip(inv.ravel().tolist(), tri.tolist()):
        pairs.setdefault(k, []).append(tt)
    for ts in pairs.values():
        if len(ts) == 2:
            a, b = n[ts[0]], n[ts[1]]
            assert a @ b / (np.linalg.norm(a) * np.linalg.norm(b)) > FOLD_COS
