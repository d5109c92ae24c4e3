"""Peak memory of mesh_volume: bytes per tetrahedron on the unit sphere.

Each target size runs in a fresh process: the sphere's boundary is built,
then the peak resident set (ru_maxrss) is read before and after mesh_volume
and after the result is read into Python lists and into numpy arrays. The
figures are the growth of the peak over the baseline (the interpreter, the
module and the input), so they hold the mesher's own peak and that of the
output conversion.

    PYTHONPATH=<build dir>:python python3 bench/bench_volume_memory.py [h ...]
"""

import json
import os
import subprocess
import sys

WORKER = r"""
import gc, json, resource, sys, time
sys.path.insert(0, sys.argv[2])
import tessara_mesher as tm
from bench_volume import sphere
from tessara_mesher_tools import to_arrays

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

h = float(sys.argv[1])
verts, tris = sphere(h)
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


if __name__ == "__main__":
    main()
