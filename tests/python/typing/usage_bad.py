# Calls the module refuses; each marked line must be flagged.
from types import MappingProxyType

import tessara_mesher as tm

field = {"nu": 2}
tm.mesh_face("face")  # E
tm.meshadapt_face([[0, 0]], MappingProxyType(field))  # E
tm.merge_vertices_between_faces([[0, 0, 0]], [[0, 1]])  # E
tm.EdgeInput(0, [[0, 0]], reversed=1)  # E
tm.FaceInput(1, [[0, 0], [1, 1]])  # E
tm.mesh_volume(tm.VolumeInput([[0, 0, 0]], [[0, 0, 0]], "1"))  # E
out = tm.mesh_face(tm.FaceInput(1, []))
out.triangles = []  # E
s: str = out.face_id  # E
tm.fix_normals_bfs([[0, 0, 0]], [(0, {1: [[0, 1, 2]]})])  # E
