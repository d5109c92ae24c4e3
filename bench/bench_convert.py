"""Conversion overhead of the face classes.

Input side: building an EdgeInput + FaceInput holding N boundary points from
a Python list of [u, v] lists and from a float64 numpy array, against
building the same list of lists in pure Python. Output side: reading
FaceOutput.triangles of a coarse polygon with N - 2 triangles against
building the same list of lists in pure Python.

    PYTHONPATH=<build dir> python3 bench/bench_convert.py [sizes...]
"""

import math
import sys
import time

import numpy as np

import tessara_mesher as tm


def best_of(f, repeat=3):
    best = math.inf
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best


def polygon(n):
    return [[math.cos(2 * math.pi * k / n), math.sin(2 * math.pi * k / n)] for k in range(n)] + [[1.0, 0.0]]


def main(sizes):
    print(f"{'points':>9} {'py list':>9} {'FaceInput<-list':>16} {'FaceInput<-numpy':>17}"
          f" {'triangles':>10} {'py tris':>9} {'read tris':>10}   (ms)")
    for n in sizes:
        pts = polygon(n)
        arr = np.array(pts)
        py_build = best_of(lambda: [[u, v] for u, v in pts])
        from_list = best_of(lambda: tm.FaceInput(1, [tm.EdgeInput(0, pts)]))
        from_numpy = best_of(lambda: tm.FaceInput(1, [tm.EdgeInput(0, arr)]))
        out = tm.mesh_face(tm.FaceInput(1, [tm.EdgeInput(0, pts)]))
        tris = [tuple(t) for t in out.triangles]
        py_tris = best_of(lambda: [[a, b, c] for a, b, c in tris])
        read = best_of(lambda: out.triangles)
        print(f"{n:>9} {py_build * 1e3:>9.2f} {from_list * 1e3:>16.2f} {from_numpy * 1e3:>17.2f}"
              f" {len(tris):>10} {py_tris * 1e3:>9.2f} {read * 1e3:>10.2f}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [10**4, 10**5, 10**6])
