# Calls the module accepts; the stubs must accept them too.
from types import MappingProxyType

import numpy as np

import tessara_mesher as tm

uv = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]])
edge = tm.EdgeInput(np.uint64(3), uv, reversed=True)
edge.uv_points = [(0, 0), (1, 0)]
face = tm.FaceInput(1, [edge], holes=[[edge]], mode=("fine", 0.2))
face.mode = "coarse"
field: dict[str, object] = {"nu": 2, "nv": 2, "u_min": 0, "u_max": 1, "v_min": 0, "v_max": 1,
                            "target_h": np.ones(4), "metric_e": [1.0] * 4, "metric_f": [0] * 4,
                            "metric_g": (1.0,) * 4}
face2 = tm.FaceInput(2, (edge,), mode=("adaptive", field))
out: tm.FaceOutput = tm.mesh_face(face2)
tris: list[list[int]] = out.triangles
outs = tm.mesh_faces_parallel([face, face2]) + tm.mesh_faces_dag((face,))
n: int = outs[0].num_boundary_vertices

verts = np.zeros((4, 3))
tets = np.array([[0, 1, 2], [0, 1, 3], [0, 2, 3], [1, 2, 3]], dtype=np.int64)
vol = tm.mesh_volume(tm.VolumeInput(verts, tets, 2))
stats: dict[str, int] = vol.boundary_recovery_stats
merged, mtris = tm.merge_vertices(verts, tets, None)
merged2, remap = tm.merge_vertices_between_faces(verts.tolist(), [(0, 2), (np.int64(2), 4)], tol=1e-9)
by_solid: dict[int, dict[int, list[list[int]]]] = {0: {1: [[0, 1, 2]]}}
fixed = tm.fix_normals_bfs(verts, by_solid)
fixed2 = tm.fix_normals_bfs(verts, {0: {1: tets}})
tm.remap_tris(tets, np.arange(4), flip=True)
tm.optimize_mesh_3d(verts, tets, np.ones(4), 0, passes=1, collapse_ratio=np.float64(0.2))
tm.collect_wire_uv([uv, [[1, 1], [0, 0]]], np.array([False, True]))
tm.collect_wire_uv([uv], [True])
pv, pt = tm.meshadapt_face(uv, field, max_iterations=2)
steps = tm.meshadapt_face_step_py(pv, pt, field)
changed: bool = steps[2]
tm.meshadapt_faces_parallel([(uv, field)])
tm.add_multi_ring_pole_fan(uv, [[0, 1, 2]], [(0.0, 0), (1.0, 1)], 0, 1, 0, 0.5, True)
diag: float = tm.bbox_diagonal(verts)
tm.set_thread_count(0)
_ = MappingProxyType
