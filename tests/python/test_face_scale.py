"""A face drawn at another scale or position meshes the same.

Scaling by a power of two is exact in floating point, so every decision of the
face paths sees the same numbers relative to the face's size: the mesh must be
identical. A translation or a decimal scale rounds the input itself, which
may break exact ties (cocircular wire points, equal edge lengths) the other
way: the mesh then has the same size and quality, not the same diagonals.
The curved faces are the ones whose UV boxes are smallest (radians), where an
absolute bound bit first.
"""

import numpy as np
import pytest

import cad_corpus as cc
import tessara_mesher as tm

NAMES = ("cylinder-1", "torus-1", "sphere_cavity-2", "cone-1", "flange-1", "box_bore-1", "plate_holes-1")
RECORDS = {cc.face_name(r): r for r in cc.load_faces() if cc.face_name(r) in NAMES}


def moved(record, s, d):
    """The record with its UV plane mapped by x -> s x + d (size field and t alike)."""
    r = dict(record)
    r["wires"] = [[[[s * p[0] + d, s * p[1] + d] for p in edge] for edge in wire] for wire in record["wires"]]
    r["t"] = record["t"] * s
    sf = dict(record["size_field"])
    for k in ("u_min", "u_max", "v_min", "v_max"):
        sf[k] = sf[k] * s + d
    for k in ("metric_e", "metric_f", "metric_g"):
        sf[k] = [x / (s * s) for x in sf[k]]
    r["size_field"] = sf
    return r


def mesh(record, mode):
    """Triangles as a sorted list, and the UV area they cover."""
    if mode == "meshadapt":
        pts, tris = tm.meshadapt_face(cc.wire_loops(record)[0].tolist(), record["size_field"])
        pts = np.asarray(pts, dtype=np.float64).reshape(-1, 2)
    else:
        out = tm.mesh_face(cc.face_input(record, mode))
        pts, tris = cc.output_points(record, out), out.triangles
    tris = [tuple(t) for t in tris]
    return sorted(tris), cc.uv_area(pts, np.asarray(tris, dtype=np.int64).reshape(-1, 3))


CASES = [(name, mode) for name in NAMES for mode in ("coarse", "fine", "adaptive", "meshadapt")
         if not (mode == "meshadapt" and RECORDS[name]["has_holes"])]


@pytest.mark.parametrize("name,mode", CASES)
def test_power_of_two_scale_gives_the_identical_mesh(name, mode):
    rec = RECORDS[name]
    tris, area = mesh(rec, mode)
    for s in (2.0**-20, 2.0**20):
        tris_s, area_s = mesh(moved(rec, s, 0.0), mode)
        assert tris_s == tris, f"scale {s}"
        assert area_s == pytest.approx(area * s * s, rel=1e-9)


@pytest.mark.parametrize("name,mode", [c for c in CASES if c[1] in ("fine", "adaptive")])
@pytest.mark.parametrize("s,d", [(1e-6, 0.0), (1e6, 0.0), (1.0, 1e5)])
def test_rounded_scale_or_translation_gives_the_same_size_of_mesh(name, mode, s, d):
    rec = RECORDS[name]
    tris, area = mesh(rec, mode)
    tris_m, area_m = mesh(moved(rec, s, d), mode)
    assert area_m == pytest.approx(area * s * s, rel=1e-6)
    assert abs(len(tris_m) - len(tris)) <= max(4, 0.05 * len(tris))
