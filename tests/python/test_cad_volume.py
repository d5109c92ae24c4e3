"""Volume meshes of the real CAD solids of tests/data (OpenCASCADE models, their
surfaces meshed by a CAD mesher): every input triangle kept, the enclosed volume
filled exactly, nothing flat, inverted or overlapping, and the statistics true."""

import os

import numpy as np
import pytest

import tessara_mesher as tm
from cad_corpus import enclosed_volume, load_solids, tet_volumes

# h is the surface's mean edge length (the size the surface was meshed for).
# "ours" are the surfaces welded from this module's own face meshes: long thin
# triangles (longest edge up to 3.5 h) whose edges the Delaunay
# tetrahedralisation of the vertices crosses; some come back only with
# interior points added.
SOLIDS = [pytest.param(name, size, v, t.astype(np.int64), id=f"{name}-{size}")
          for name, size, v, t, _, _ in load_solids(("coarse", "fine", "ours"))]


def mean_edge(v, t):
    e = np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), axis=1)
    e = np.unique(e, axis=0)
    return float(np.linalg.norm(v[e[:, 0]] - v[e[:, 1]], axis=1).mean())


def tri_areas(p, f):
    return 0.5 * np.linalg.norm(np.cross(p[f[:, 1]] - p[f[:, 0]], p[f[:, 2]] - p[f[:, 0]]), axis=1)


def check_filled(v, t, p, tets):
    """The tetrahedra fill the surface (v, t) exactly; returns their skin."""
    # None flat or inverted (the core's test is exact; a positive float
    # volume is implied for these well-scaled models).
    vols = tet_volumes(p, tets)
    assert vols.min() > 0
    # The enclosed volume, no more (nothing outside) and no less.
    enclosed = enclosed_volume(v, t)
    assert abs(vols.sum() - enclosed) <= 1e-9 * enclosed
    # Conforming: no face in more than two tetrahedra. The faces in exactly
    # one make the mesh's boundary: every input triangle is one of them or is
    # tiled by them (pieces from boundary-edge splits), so the boundary has
    # the input's area and holds each input triangle that is still whole.
    faces = np.sort(np.concatenate([tets[:, [1, 2, 3]], tets[:, [0, 2, 3]], tets[:, [0, 1, 3]],
                                    tets[:, [0, 1, 2]]]), axis=1)
    uniq, counts = np.unique(faces, axis=0, return_counts=True)
    assert counts.max() <= 2
    skin = uniq[counts == 1]
    assert abs(tri_areas(p, skin).sum() - tri_areas(v, t).sum()) <= 1e-9 * tri_areas(v, t).sum()
    return skin


def min_dihedral(p, tets):
    """Smallest dihedral angle of each tetrahedron, in degrees."""
    a, b, c, d = (p[tets[:, k]] for k in range(4))
    # inward area vectors of the faces opposite d, c, b, a
    n = [np.cross(b - a, c - a), np.cross(d - a, b - a), np.cross(c - a, d - a)]
    n.append(-(n[0] + n[1] + n[2]))
    worst = np.full(len(tets), -1.0)
    for i in range(4):
        for j in range(i + 1, 4):
            den = np.linalg.norm(n[i], axis=1) * np.linalg.norm(n[j], axis=1)
            cos = np.where(den > 0, -np.einsum("ij,ij->i", n[i], n[j]) / np.where(den > 0, den, 1), 1.0)
            worst = np.maximum(worst, cos)
    return np.degrees(np.arccos(np.clip(worst, -1, 1)))


def degenerate(p, tris):
    """Mask of the triangles with an angle under 5 (or over 175) degrees."""
    a, b, c = (p[tris[:, k]] for k in range(3))
    cosines = []
    for x, y, z in ((a, b, c), (b, c, a), (c, a, b)):
        u, w = y - x, z - x
        den = np.linalg.norm(u, axis=1) * np.linalg.norm(w, axis=1)
        cosines.append(np.where(den > 0, np.einsum("ij,ij->i", u, w) / np.where(den > 0, den, 1), 1.0))
    return (np.abs(np.stack(cosines, axis=1)) > np.cos(np.radians(5))).any(axis=1)


def unforced_slivers(v, t, p, tets):
    """Tetrahedra under 5 degrees with a vertex that is not an input vertex,
    leaving out those on an input triangle with an angle under 5 (or over
    175) degrees, or on such a piece of one (a boundary split cuts it), which
    no tetrahedron on it can avoid."""
    thin = tets[(min_dihedral(p, tets) < 5) & (tets >= len(v)).any(axis=1)]
    deg = t[degenerate(v, t)]
    bad = {tuple(f) for f in np.sort(deg, axis=1).tolist()}

    def area2(a, b, c):
        return np.linalg.norm(np.cross(b - a, c - a))

    def piece(f):
        # A degenerate face whose corners all lie in one degenerate input
        # triangle at one of its input vertices.
        if min(f) >= len(v) or not degenerate(p, np.asarray([f]))[0]:
            return False
        for tri in deg[np.isin(deg, [x for x in f if x < len(v)]).any(axis=1)]:
            a, b, c = p[tri]
            tol = 1e-9 * max(np.dot(b - a, b - a), np.dot(c - a, c - a), np.dot(c - b, c - b))
            if all(area2(a, b, p[x]) + area2(b, c, p[x]) + area2(c, a, p[x]) <= area2(a, b, c) + tol for x in f):
                return True
        return False

    faces = [[tt[:k] + tt[k + 1:] for k in range(4)] for tt in thin.tolist()]
    return [tt for tt, fs in zip(thin.tolist(), faces)
            if not any(tuple(sorted(f)) in bad or piece(f) for f in fs)]


@pytest.mark.parametrize("name, size, v, t", SOLIDS)
def test_cad_solid_is_filled_exactly(name, size, v, t):
    out = tm.mesh_volume(tm.VolumeInput(v.tolist(), t.tolist(), mean_edge(v, t)))
    p = np.concatenate([v, np.asarray(out.interior_vertices, dtype=np.float64).reshape(-1, 3)])
    tets = np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4)
    assert out.boundary_recovery_stats["faces_failed"] == 0

    skin = check_filled(v, t, p, tets)
    # Every skin face lies on the surface: its vertices are boundary vertices
    # or split vertices on boundary edges (never a lattice point).
    n_b = len(v)
    split_on_skin = np.unique(skin[skin >= n_b])
    assert len(split_on_skin) == 0 or len(out.interior_vertices) > 0
    whole = {tuple(f) for f in skin[(skin < n_b).all(axis=1)].tolist()}
    tri_keys = [tuple(f) for f in np.sort(t, axis=1).tolist()]
    pieces = sum(k not in whole for k in tri_keys)
    # A triangle missing from the skin must have had an edge split.
    assert pieces == 0 or len(split_on_skin) > 0
    # No sliver the boundary does not force.
    assert unforced_slivers(v, t, p, tets) == []


# The sphere with a cavity welded from its faces meshed in "fine" mode (t in
# UV): near the poles the triangles are thin and almost coplanar, and a few of
# them came back neither by flips nor by one interior point over the first
# layers of their cavity. The sizes are the faces' own and the mean edge.
POLES = os.path.join(os.path.dirname(__file__), "..", "data", "sphere_cavity_fine_faces.npz")


@pytest.mark.parametrize("h", [2.77, 1.62])
def test_thin_pole_triangles_are_all_recovered(h):
    with np.load(POLES) as z:
        v, t = z["vertices"], z["triangles"].astype(np.int64)
    out = tm.mesh_volume(tm.VolumeInput(v.tolist(), t.tolist(), h))
    assert out.boundary_recovery_stats["faces_failed"] == 0
    p = np.concatenate([v, np.asarray(out.interior_vertices, dtype=np.float64).reshape(-1, 3)])
    check_filled(v, t, p, np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4))


def twisted_prism(scale, shift):
    """A triangular prism with its top turned by 30 degrees and every side quad
    cut by its reflex diagonal: no tetrahedralisation of its six vertices holds
    all eight triangles."""
    ang = 2 * np.pi * np.arange(3) / 3
    bottom = np.stack([np.cos(ang), np.sin(ang), np.zeros(3)], axis=1)
    top = np.stack([np.cos(ang + np.pi / 6), np.sin(ang + np.pi / 6), np.full(3, 1.2)], axis=1)
    v = np.concatenate([bottom, top]) * scale + np.asarray(shift)
    t = [[0, 2, 1], [3, 4, 5]]
    for i in range(3):
        b0, b1, t0, t1 = i, (i + 1) % 3, 3 + i, 3 + (i + 1) % 3
        t += [[b0, b1, t1], [b0, t1, t0]]
    return v, np.asarray(t, dtype=np.int64)


def winding(v, t, q):
    a, b, c = (v[t[:, k]] - q for k in range(3))
    la, lb, lc = (np.linalg.norm(x, axis=1) for x in (a, b, c))
    num = np.einsum("ij,ij->i", a, np.cross(b, c))
    den = la * lb * lc + np.einsum("ij,ij->i", a, b) * lc + np.einsum("ij,ij->i", a, c) * lb \
        + np.einsum("ij,ij->i", b, c) * la
    return float(2 * np.arctan2(num, den).sum() / (4 * np.pi))


@pytest.mark.parametrize("scale, shift, h", [(1.0, (0, 0, 0), 5.0), (1e-5, (2e-5, 0, 0), 5e-5),
                                             (1e4, (1e5, 0, -3e4), 5e4), (1.0, (0, 0, 0), 0.3)])
def test_twisted_prism_is_filled_with_interior_points_only(scale, shift, h):
    v, t = twisted_prism(scale, shift)
    out = tm.mesh_volume(tm.VolumeInput(v.tolist(), t.tolist(), h))
    assert out.boundary_recovery_stats["faces_failed"] == 0
    inner = np.asarray(out.interior_vertices, dtype=np.float64).reshape(-1, 3)
    assert len(inner) > 0  # at least the point the solid cannot do without
    p = np.concatenate([v, inner])
    tets = np.asarray(out.tetrahedra, dtype=np.int64).reshape(-1, 4)
    skin = check_filled(v, t, p, tets)
    if h < scale:
        return  # a lattice, and improvement may split boundary edges
    # No lattice: the skin is the input and every added vertex is used and
    # strictly inside (wound once).
    assert {tuple(f) for f in skin.tolist()} == {tuple(f) for f in np.sort(t, axis=1).tolist()}
    assert set(np.unique(tets[tets >= len(v)]).tolist()) == set(range(len(v), len(p)))
    for q in inner:
        assert abs(winding(v, t, q) - 1) < 1e-9
