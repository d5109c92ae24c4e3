"""optimize_mesh_3d next to pymeshlab's isotropic explicit remeshing on the
same lifted sphere band (latitude-longitude grid, boundary rings first),
at three sizes: wall time, triangle-quality deciles and edge-length / target
ratios. pymeshlab is a bench-only extra (pip install pymeshlab); it gets the
mean of the per-vertex targets as its uniform target, with 3 iterations.

Usage: PYTHONPATH=<build dir> python3 bench/bench_mesh3d.py
"""
import math
import time

import numpy as np

import tessara_mesher as tm

try:
    import pymeshlab
except ImportError:  # the comparison is optional
    pymeshlab = None


def sphere_band(nu, nv):
    lat = np.radians(np.linspace(-75.0, 75.0, nv + 1))
    lon = 2 * math.pi * np.arange(nu) / nu
    rows = [0, nv] + list(range(1, nv))  # boundary rings numbered first
    index = {}
    verts = []
    for j in rows:
        for i in range(nu):
            index[(j, i)] = len(verts)
            verts.append([math.cos(lat[j]) * math.cos(lon[i]), math.cos(lat[j]) * math.sin(lon[i]), math.sin(lat[j])])
    tris = []
    for j in range(nv):
        for i in range(nu):
            a, c = index[(j, i)], index[(j, (i + 1) % nu)]
            d, e = index[(j + 1, (i + 1) % nu)], index[(j + 1, i)]
            tris += [[a, c, d], [a, d, e]]
    h0 = 2 * math.pi / nu
    target = lambda z: h0 * (0.5 + 1.5 * (z + 1) / 2)  # 4x range over the height
    return np.array(verts), np.array(tris), target, 2 * nu


def quality(v, t):
    a, b, c = v[t[:, 0]], v[t[:, 1]], v[t[:, 2]]
    s = ((b - a) ** 2).sum(1) + ((c - b) ** 2).sum(1) + ((a - c) ** 2).sum(1)
    q = np.linalg.norm(np.cross(b - a, c - a), axis=1) * 2 * math.sqrt(3) / np.maximum(s, 1e-300)
    return np.where(s < 1e-30, 0.0, q)


def report(label, v, t, target, seconds):
    q = quality(v, t)
    dec = np.histogram(np.minimum(q, 0.9999), bins=10, range=(0, 1))[0] / len(q) * 100
    e = np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    e = np.unique(np.sort(e, axis=1), axis=0)
    h = (target(v[e[:, 0], 2]) + target(v[e[:, 1], 2])) / 2
    r = np.linalg.norm(v[e[:, 0]] - v[e[:, 1]], axis=1) / h
    ratio = np.histogram(r, bins=[0, 0.5, 0.7, 1.0, 1.4, 2.0, np.inf])[0] / len(r) * 100
    print(f"  {label:<9} {len(t):7d} tris {seconds:7.3f} s  q min {q.min():.3f} mean {q.mean():.3f}")
    print("            quality deciles " + " ".join(f"{x:5.1f}%" for x in dec))
    print("            length/target <0.5 0.5-0.7 0.7-1 1-1.4 1.4-2 >2: " + " ".join(f"{x:5.1f}%" for x in ratio))


def main():
    for tris in (25000, 50000, 100000):
        n = int(math.sqrt(tris / 4))
        v, t, target, nb = sphere_band(2 * n, n)
        h = target(v[:, 2])
        print(f"sphere band, {len(t)} triangles")
        report("input", v, t, target, 0.0)
        vl, tl, hl = v.tolist(), t.tolist(), h.tolist()
        t0 = time.perf_counter()
        ov, ot = tm.optimize_mesh_3d(vl, tl, hl, nb, 3, 0.3)
        report("tessara", np.array(ov), np.array(ot), target, time.perf_counter() - t0)
        if pymeshlab is not None:
            ms = pymeshlab.MeshSet()
            ms.add_mesh(pymeshlab.Mesh(vertex_matrix=v, face_matrix=t.astype(np.int32)))
            value = getattr(pymeshlab, "PureValue", None) or getattr(pymeshlab, "AbsoluteValue")
            t0 = time.perf_counter()
            ms.meshing_isotropic_explicit_remeshing(iterations=3, targetlen=value(float(h.mean())))
            seconds = time.perf_counter() - t0
            m = ms.current_mesh()
            report("pymeshlab", m.vertex_matrix(), m.face_matrix(), target, seconds)


if __name__ == "__main__":
    main()
