"""Face schedulers against a Python loop of mesh_face.

A deterministic corpus of faces of mixed sizes and modes (rectangles with
8 to 80 boundary points; coarse, fine and adaptive) is meshed by a loop of mesh_face, by
mesh_faces_parallel and by mesh_faces_dag. Each thread count runs in its own
process (the pool is sized once per process).

    PYTHONPATH=<build dir> python3 bench/bench_schedulers.py [face counts...]
"""

import math
import os
import subprocess
import sys
import time

WORKER = r"""
import math, random, sys, time
import tessara_mesher as tm
threads, counts = int(sys.argv[1]), [int(a) for a in sys.argv[2:]]
tm.set_thread_count(threads)

def face(i, rng):
    # Rectangles with 8 to 80 boundary points; curved boundaries are left out
    # while refinement of curved faces is still far slower than straight ones.
    n = rng.randint(8, 80)
    size = rng.uniform(0.5, 2.0)
    height = size * rng.uniform(0.5, 1.0)
    q = max(2, n // 4)
    pts = ([[size * k / q, 0] for k in range(q)] + [[size, height * k / q] for k in range(q)]
           + [[size * (1 - k / q), height] for k in range(q)] + [[0, height * (1 - k / q)] for k in range(q)])
    n = len(pts)
    edges = [tm.EdgeInput(k, [pts[k], pts[(k + 1) % n]]) for k in range(n)]
    kind = i % 3
    if kind == 0:
        mode = "coarse"
    elif kind == 1:
        mode = ("fine", size / rng.uniform(8, 25))
    else:
        h = size / rng.uniform(8, 25)
        mode = ("adaptive", {"nu": 2, "nv": 2, "u_min": 0.0, "u_max": size, "v_min": 0.0, "v_max": height,
                             "target_h": [h, 2 * h, h, 2 * h], "metric_e": [1.0] * 4, "metric_f": [0.0] * 4,
                             "metric_g": [1.0] * 4})
    return tm.FaceInput(i, edges, mode=mode)

def best(f, repeat=3):
    b = math.inf
    for _ in range(repeat):
        t = time.perf_counter(); f(); b = min(b, time.perf_counter() - t)
    return b

for count in counts:
    rng = random.Random(1)
    faces = [face(i, rng) for i in range(count)]
    loop = best(lambda: [tm.mesh_face(f) for f in faces])
    batch = best(lambda: tm.mesh_faces_parallel(faces))
    dag = best(lambda: tm.mesh_faces_dag(faces))
    tris = sum(len(o.triangles) for o in tm.mesh_faces_dag(faces))
    print(threads, count, tris, loop, batch, dag, flush=True)
"""


def main(counts):
    rows = {}
    for threads in (1, 2):
        out = subprocess.run([sys.executable, "-c", WORKER, str(threads)] + [str(c) for c in counts],
                             capture_output=True, text=True, env=dict(os.environ), check=True).stdout
        for line in out.split("\n"):
            if line:
                t, c, tris, loop, batch, dag = line.split()
                rows[(int(t), int(c))] = (int(tris), float(loop), float(batch), float(dag))
    print(f"{'faces':>5} {'triangles':>9} {'loop':>8} {'batch/1':>8} {'dag/1':>8} {'batch/2':>8} {'dag/2':>8}"
          f" {'speed-up batch':>15} {'speed-up dag':>13}   (ms; speed-up = loop / 2 threads)")
    for c in counts:
        tris, loop, b1, d1 = rows[(1, c)]
        _, loop2, b2, d2 = rows[(2, c)]
        print(f"{c:>5} {tris:>9} {loop * 1e3:>8.1f} {b1 * 1e3:>8.1f} {d1 * 1e3:>8.1f} {b2 * 1e3:>8.1f}"
              f" {d2 * 1e3:>8.1f} {loop / b2:>15.2f} {loop / d2:>13.2f}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [50, 100, 200])
