"""The Dask engine: 2,000 faces of the CAD corpus on 1 and 2 worker processes.

Faces are the corpus records (tests/data/cad_faces.json.gz) in the three
modes, cycled to the wanted count with fresh face ids. Each run starts a
LocalCluster of N single-threaded worker processes (TESSARA_NUM_THREADS=1 in
each, so N processes use N cores), meshes every face with
mesh_faces_distributed (tqdm progress on the client) and reports faces/s.
For reference, the same faces with mesh_faces_parallel in this process (its
pool uses every core) and the check that both give the same meshes.

    PYTHONPATH=<build dir>:python:tests/python python3 bench/bench_distributed.py \
        [--modes coarse,fine,adaptive] [faces] [workers...]

The corpus's adaptive faces cost about 0.5 s each (the fine ones about 3 ms),
so the three modes together take minutes per run on two cores.
"""

import os
import sys
import time


import tessara_mesher as tm
from cad_corpus import load_faces, mode_value
from tessara_mesher_tools import EdgeSpec, FaceSpec, mesh_face_specs
from tessara_mesher_tools.distributed import mesh_faces_distributed


def specs(count, modes=("coarse", "fine", "adaptive")):
    records = load_faces()
    out = []
    for k in range(count):
        rec = records[k % len(records)]
        mode = modes[(k // len(records)) % len(modes)]
        wires = [[EdgeSpec(int(rec["edge_ids"][w][e]), edge) for e, edge in enumerate(wire)]
                 for w, wire in enumerate(rec["wires"])]
        out.append(FaceSpec(k, wires[0], wires[1:], rec["surface"] == "plane", mode_value(rec, mode)))
    return out


def main():
    from distributed import Client, LocalCluster

    args = sys.argv[1:]
    modes = ("coarse", "fine", "adaptive")
    if args[:1] == ["--modes"]:
        modes, args = tuple(args[1].split(",")), args[2:]
    count = int(args[0]) if args else 2000
    workers = [int(a) for a in args[1:]] or [1, 2]
    faces = specs(count, modes)
    print(f"modes: {', '.join(modes)}", flush=True)
    t0 = time.perf_counter()
    reference = mesh_face_specs(faces)
    t_local = time.perf_counter() - t0
    tris = sum(len(r.triangles) for r in reference)
    print(f"{count} faces, {tris} triangles; mesh_faces_parallel in-process "
          f"({os.cpu_count()} threads): {t_local:.2f} s, {count / t_local:.0f} faces/s", flush=True)
    for n in workers:
        with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=None,
                          env={"TESSARA_NUM_THREADS": "1"}) as cluster, Client(cluster) as client:
            client.run(lambda: __import__("tessara_mesher"))  # imports off the clock
            t0 = time.perf_counter()
            results = mesh_faces_distributed(client, faces, progress=True)
            dt = time.perf_counter() - t0
        same = all(r.equals(e) for r, e in zip(results, reference))
        print(f"{n} worker process(es): {dt:.2f} s, {count / dt:.0f} faces/s, same meshes: {same}", flush=True)


if __name__ == "__main__":
    main()
