"""Peer figures for the volume benchmarks (bench_volume.cpp gives ours on the
same inputs; both generate them the same way).

Delaunay: scipy.spatial.Delaunay (Qhull) and TetGen (PyPI `tetgen`, given
the points inside a slightly larger box) on the C++ bench's points -- uniform random in the unit cube (the same xorshift
sequence) and BCC lattices -- at 10^4, 10^5, 10^6 points. Volume meshing:
tessara_mesher.mesh_volume, TetGen (-pq1.414) and Gmsh 3-D on a unit UV
sphere at three target sizes: tetrahedra per second, faces_failed, quality
histogram. Peers run as black boxes only, each skipped when not installed.
Usage: PYTHONPATH=<build dir> python3 bench/bench_volume.py [max_points] [path to bench_volume]
With the C++ bench's path, its Delaunay figures come first in the same run.
"""

import math
import subprocess
import sys
import time

import numpy as np


def random_points(n):
    # xorshift64 with the C++ bench's seed and shifts (a plain loop: the
    # recurrence is sequential).
    s = np.uint64(88172645463325252)
    out = np.empty(3 * n, dtype=np.uint64)
    with np.errstate(over="ignore"):
        for i in range(3 * n):
            s ^= s << np.uint64(13)
            s ^= s >> np.uint64(7)
            s ^= s << np.uint64(17)
            out[i] = s
    return ((out >> np.uint64(11)).astype(np.float64) / 9007199254740992.0).reshape(n, 3)


def bcc_points(n):
    k = int(np.cbrt(n / 2.0))
    g = np.stack(np.meshgrid(np.arange(k), np.arange(k), np.arange(k), indexing="ij"), -1).reshape(-1, 3)
    g = g.astype(np.float64)
    return np.concatenate([g, g + 0.5])


def tet_quality(p):
    a, b, c, d = p[:, 0], p[:, 1], p[:, 2], p[:, 3]
    vol = np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a) / 6.0
    e = [b - a, c - a, d - a, c - b, d - b, d - c]
    l = np.sqrt(sum(np.einsum("ij,ij->i", x, x) for x in e) / 6.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = np.abs(vol) / (l**3 / 8.485281374238571)
    return np.nan_to_num(np.minimum(q, 1.0))


def histogram(verts, tets):
    if len(tets) == 0:
        return [0] * 5
    q = tet_quality(np.asarray(verts)[np.asarray(tets)])
    return np.histogram(q, bins=[0, 0.2, 0.4, 0.6, 0.8, 1.0 + 1e-12])[0].tolist()


def sphere(h):
    rings = math.ceil(3.14159 / h)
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


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        print(f"  ({name} not installed: skipped)")
        return None


def boxed(pts):
    lo, hi = pts.min(0), pts.max(0)
    margin = (hi - lo) * 0.1
    lo, hi = lo - margin, hi + margin
    corners = np.array([[(lo, hi)[i & 1][0], (lo, hi)[(i >> 1) & 1][1], (lo, hi)[(i >> 2) & 1][2]]
                        for i in range(8)])
    tris = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6], [0, 1, 5], [0, 5, 4],
                     [2, 6, 7], [2, 7, 3], [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]]) + len(pts)
    return np.vstack([pts, corners]), tris.astype(np.int32)


def delaunay_peers(max_n):
    from scipy.spatial import Delaunay

    tetgen = optional("tetgen")
    print("Delaunay peers on the C++ bench's points (CPU seconds, one thread)")
    for kind, gen in (("random", random_points), ("bcc", bcc_points)):
        n = 10_000
        while n <= max_n:
            pts = gen(n)
            t0 = time.process_time()
            tri = Delaunay(pts)
            dt = time.process_time() - t0
            print(f"  qhull  {kind:6s} n={len(pts):8d}  {dt:7.3f} s  {len(pts) / dt:10.0f} points/s  "
                  f"{len(tri.simplices)} tets")
            if tetgen is not None:
                # The tetgen wrapper takes no bare point set: it gets the
                # points inside a box 10 % larger than their bounds (8 more
                # vertices, 12 triangles) with "pQ"; every point is inserted.
                try:
                    P, F = boxed(pts)
                    tg = tetgen.TetGen(P, F)
                    t0 = time.process_time()
                    nodes, elems = tg.tetrahedralize(switches="pQ")[:2]
                    dt = time.process_time() - t0
                    print(f"  tetgen {kind:6s} n={len(pts):8d}  {dt:7.3f} s  {len(pts) / dt:10.0f} points/s  "
                          f"{len(elems)} tets, {len(nodes)} vertices")
                except Exception as exc:
                    print(f"  tetgen {kind:6s} n={len(pts):8d}  failed: {exc}")
            n *= 10


def gmsh_volume(verts, tris, h):
    import gmsh

    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.model.add("s")
    tag = gmsh.model.addDiscreteEntity(2)
    nodes = np.arange(1, len(verts) + 1)
    gmsh.model.mesh.addNodes(2, tag, nodes, np.asarray(verts).ravel())
    gmsh.model.mesh.addElementsByType(tag, 2, [], (np.asarray(tris) + 1).ravel())
    loop = gmsh.model.geo.addSurfaceLoop([tag])
    gmsh.model.geo.addVolume([loop])
    gmsh.model.geo.synchronize()
    gmsh.option.setNumber("Mesh.MeshSizeMax", h)
    gmsh.option.setNumber("General.NumThreads", 1)
    t0 = time.process_time()
    gmsh.model.mesh.generate(3)
    dt = time.process_time() - t0
    ntags, coords, _ = gmsh.model.mesh.getNodes()
    _, _, conn = gmsh.model.mesh.getElements(3)
    pos = np.zeros((int(ntags.max()) + 1, 3))
    pos[ntags.astype(int)] = coords.reshape(-1, 3)
    tets = conn[0].reshape(-1, 4).astype(int) if len(conn) else np.zeros((0, 4), int)
    gmsh.finalize()
    return dt, pos, tets


def volume_peers():
    tm = optional("tessara_mesher")
    tetgen = optional("tetgen")
    gmsh = optional("gmsh")
    print("unit sphere: tetrahedra per second, faces failed, tet_quality histogram [0,.2,.4,.6,.8,1]")
    for h in (0.2, 0.1, 0.05):
        verts, tris = sphere(h)
        if tm is not None:
            t0 = time.process_time()
            out = tm.mesh_volume(tm.VolumeInput(verts, tris, h))
            dt = time.process_time() - t0
            s = out.boundary_recovery_stats
            allv = list(verts) + [list(v) for v in out.interior_vertices]
            print(f"  tessara h={h:.2f}  {len(out.tetrahedra):7d} tets  {dt:7.3f} s  "
                  f"{len(out.tetrahedra) / dt:9.0f} tets/s  faces failed {s['faces_failed']}  "
                  f"{histogram(allv, out.tetrahedra)}")
        if tetgen is not None:
            tg = tetgen.TetGen(np.array(verts), np.array(tris))
            t0 = time.process_time()
            res = tg.tetrahedralize(switches="pq1.414Q")
            nodes, elems = res[0], res[1]
            dt = time.process_time() - t0
            print(f"  tetgen  h={h:.2f}  {len(elems):7d} tets  {dt:7.3f} s  {len(elems) / dt:9.0f} tets/s  "
                  f"faces failed 0  {histogram(nodes, elems)}")
        if gmsh is not None:
            try:
                dt, pos, tets = gmsh_volume(verts, tris, h)
                print(f"  gmsh    h={h:.2f}  {len(tets):7d} tets  {dt:7.3f} s  {len(tets) / dt:9.0f} tets/s  "
                      f"{histogram(pos, tets)}")
            except Exception as exc:
                print(f"  gmsh    h={h:.2f}  failed: {exc}")


def main():
    max_n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    if len(sys.argv) > 2:
        subprocess.run([sys.argv[2], str(max_n), "delaunay"], check=True)
    delaunay_peers(max_n)
    volume_peers()


if __name__ == "__main__":
    main()
