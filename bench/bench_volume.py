"""Peer figures for the volume benchmarks (bench_volume.cpp gives ours).

Delaunay: scipy.spatial.Delaunay (Qhull) on uniform random points in the unit
cube at three sizes. Volume meshing: tessara_mesher.mesh_volume on a unit UV
sphere at three target sizes, and TetGen (PyPI `tetgen`, switches -pq1.414)
on the same boundary when that package is installed. Peers run as black
boxes only. Usage: PYTHONPATH=<build dir> python3 bench/bench_volume.py
"""

import math
import time

import numpy as np


def sphere(h):
    rings = math.ceil(math.pi / h)
    segs = 2 * rings
    verts = [[0.0, 0.0, 1.0]]
    for i in range(1, rings):
        th = math.pi * i / rings
        for j in range(segs):
            ph = 2 * math.pi * j / segs
            verts.append([math.sin(th) * math.cos(ph), math.sin(th) * math.sin(ph), math.cos(th)])
    verts.append([0.0, 0.0, -1.0])
    south = len(verts) - 1

    def r(i, j):
        return 1 + (i - 1) * segs + (j % segs)

    tris = [[0, r(1, j), r(1, j + 1)] for j in range(segs)]
    for i in range(1, rings - 1):
        for j in range(segs):
            tris += [[r(i, j), r(i + 1, j), r(i + 1, j + 1)], [r(i, j), r(i + 1, j + 1), r(i, j + 1)]]
    tris += [[south, r(rings - 1, j + 1), r(rings - 1, j)] for j in range(segs)]
    return verts, tris


def main():
    from scipy.spatial import Delaunay

    rng = np.random.default_rng(1)
    print("scipy.spatial.Delaunay (Qhull), CPU seconds")
    for n in (10_000, 100_000, 1_000_000):
        pts = rng.random((n, 3))
        t0 = time.process_time()
        tri = Delaunay(pts)
        dt = time.process_time() - t0
        print(f"  random n={n:8d}  {dt:7.3f} s  {n / dt:10.0f} points/s  {len(tri.simplices)} tets")

    try:
        import tessara_mesher as tm
    except ImportError:
        tm = None
    try:
        import tetgen
    except ImportError:
        tetgen = None
    print("unit sphere: tetrahedra per second")
    for h in (0.2, 0.1, 0.05):
        verts, tris = sphere(h)
        if tm is not None:
            t0 = time.process_time()
            out = tm.mesh_volume(tm.VolumeInput(verts, tris, h))
            dt = time.process_time() - t0
            s = out.boundary_recovery_stats
            print(f"  tessara h={h:.2f}  {len(out.tetrahedra):7d} tets  {dt:7.3f} s  "
                  f"{len(out.tetrahedra) / dt:9.0f} tets/s  faces failed {s['faces_failed']}")
        if tetgen is not None:
            t0 = time.process_time()
            tg = tetgen.TetGen(np.array(verts), np.array(tris))
            nodes, elems = tg.tetrahedralize(switches="pq1.414Q")
            dt = time.process_time() - t0
            print(f"  tetgen  h={h:.2f}  {len(elems):7d} tets  {dt:7.3f} s  {len(elems) / dt:9.0f} tets/s")
    if tetgen is None:
        print("  (tetgen not installed: pip install tetgen to compare)")


if __name__ == "__main__":
    main()
