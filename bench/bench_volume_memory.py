"""Peak memory of mesh_volume: bytes per tetrahedron on the unit sphere.

Each target size runs in a fresh process: the sphere's boundary is built,
then the peak resident set (ru_maxrss) is read before and after mesh_volume
and after the result is read into Python lists and into numpy arrays. The
figures are the growth of the peak over the baseline (the interpreter, the
module and the input), so they hold the mesher's own peak and that of the
output conversion. Beside it, where the tetgen module is installed, the
same growth for TetGen "pq1.414a<V>" (V the volume of a regular tetrahedron
of edge h) on the same sphere, its result read into numpy arrays.

    PYTHONPATH=<build dir>:python python3 bench/bench_volume_memory.py [h ...]
"""

import json
import os
import subprocess
import sys

# Both workers: the sphere of size h (argv[1]) and the process's peak so far.
PRELUDE = r"""
import gc, json, math, resource, sys, time
sys.path.insert(0, sys.argv[2])
from bench_volume import sphere

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

h = float(sys.argv[1])
verts, tris = sphere(h)
"""

WORKER = PRELUDE + r"""
import tessara_mesher as tm
from tessara_mesher_tools import to_arrays

inp = tm.VolumeInput(verts, tris, h)
gc.collect()
base = peak()
t0 = time.perf_counter()
out = tm.mesh_volume(inp)
dt = time.perf_counter() - t0
after_mesh = peak()
tets = out.tetrahedra
n = len(tets)
after_lists = peak()
del tets
arrays = to_arrays(out)
after_arrays = peak()
print(json.dumps({"h": h, "tets": n, "seconds": dt, "base": base, "mesh": after_mesh - base,
                  "lists": after_lists - base, "arrays": after_arrays - base}))
"""

TETGEN_WORKER = PRELUDE + r"""
import numpy as np
import tetgen

v, t = np.asarray(verts, dtype=np.float64), np.asarray(tris, dtype=np.int32)
tg = tetgen.TetGen(v, t)
gc.collect()
base = peak()
t0 = time.perf_counter()
nodes, elems, *_ = tg.tetrahedralize(switches=f"pq1.414a{h ** 3 / (6 * math.sqrt(2)):.6g}MQ")
dt = time.perf_counter() - t0
print(json.dumps({"tets": len(elems), "seconds": dt, "mesh": peak() - base}))
"""


def tetgen_row(h, here):
    try:
        out = subprocess.run([sys.executable, "-c", TETGEN_WORKER, str(h), here], capture_output=True, text=True,
                             check=True)
    except subprocess.CalledProcessError:
        return "  (tetgen not run)"
    r = json.loads(out.stdout.strip().splitlines()[-1])
    return (f"  tetgen {r['tets']:>9} {r['seconds']:>6.2f} {r['mesh'] / (1 << 20):>9.1f} "
            f"{r['mesh'] / max(1, r['tets']):>7.0f}")


def main():
    sizes = [float(a) for a in sys.argv[1:]] or [0.05, 0.03]
    here = os.path.dirname(os.path.abspath(__file__))
    print(f"{'h':>6} {'tets':>9} {'s':>6} {'mesh MiB':>9} {'B/tet':>7} {'+lists MiB':>11} {'+arrays MiB':>12}")
    for h in sizes:
        out = subprocess.run([sys.executable, "-c", WORKER, str(h), here], capture_output=True, text=True,
                             check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        mib = 1 << 20
        print(f"{r['h']:>6} {r['tets']:>9} {r['seconds']:>6.2f} {r['mesh'] / mib:>9.1f} "
              f"{r['mesh'] / max(1, r['tets']):>7.0f} {r['lists'] / mib:>11.1f} {r['arrays'] / mib:>12.1f}")
        print(tetgen_row(h, here), flush=True)


if __name__ == "__main__":
    main()
