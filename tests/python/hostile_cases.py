"""Valid calls of every entry point, and elements whose __float__/__index__
change the containers being converted. Shared by the hostile-argument tests
and the fuzz harness."""

import copy

import tessara_mesher as tm

SQUARE_UV = [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]
TET_V = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
TET_T = [[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]]


def size_field(n=2, h=0.5):
    return {"nu": n, "nv": n, "u_min": 0.0, "u_max": 1.0, "v_min": 0.0, "v_max": 1.0,
            "target_h": [h] * (n * n), "metric_e": [1.0] * (n * n), "metric_f": [0.0] * (n * n),
            "metric_g": [1.0] * (n * n)}


def _edge(*args, **kw):
    return tm.EdgeInput(*args, **kw)


def _face_with_mode(face_id, uv_points, mode):
    return tm.mesh_face(tm.FaceInput(face_id, [tm.EdgeInput(0, uv_points)], mode=mode))


def _set_attr(factory, attr):
    def call(value):
        obj = factory()
        setattr(obj, attr, value)
        return getattr(obj, attr)
    return call


def _faces(mesher):
    def call(uv_points, t):
        face = tm.FaceInput(1, [tm.EdgeInput(0, uv_points)], mode=("fine", t))
        return [(o.triangles, o.interior_uv_vertices) for o in mesher([face, face])]
    return call


def _volume(vertices, triangles, h):
    out = tm.mesh_volume(tm.VolumeInput(vertices, triangles, h))
    return out.tetrahedra, out.interior_vertices


# name -> (callable, positional arguments). Each argument that holds a
# sequence or a mapping is a target of the mutation table below.
CALLS = {
    "EdgeInput": (_edge, [0, SQUARE_UV]),
    "EdgeInput.uv_points=": (_set_attr(lambda: tm.EdgeInput(0, SQUARE_UV), "uv_points"), [SQUARE_UV]),
    "FaceInput.mode=adaptive": (_face_with_mode, [1, SQUARE_UV + [[0.0, 0.0]], ("adaptive", size_field())]),
    "mesh_face.fine": (_face_with_mode, [1, SQUARE_UV + [[0.0, 0.0]], ("fine", 0.5)]),
    "mesh_faces_parallel": (_faces(tm.mesh_faces_parallel), [SQUARE_UV, 0.5]),
    "mesh_faces_dag": (_faces(tm.mesh_faces_dag), [SQUARE_UV, 0.5]),
    "mesh_volume": (_volume, [TET_V, TET_T, 0.5]),
    "VolumeInput": (tm.VolumeInput, [TET_V, TET_T, 2.0]),
    "VolumeInput.boundary_vertices=": (
        _set_attr(lambda: tm.VolumeInput(TET_V, TET_T, 1.0), "boundary_vertices"), [TET_V]),
    "VolumeInput.boundary_triangles=": (
        _set_attr(lambda: tm.VolumeInput(TET_V, TET_T, 1.0), "boundary_triangles"), [TET_T]),
    "optimize_mesh_3d": (tm.optimize_mesh_3d, [TET_V, TET_T, [0.5] * 4, 0]),
    "collapse_periodic_mesh_3d": (tm.collapse_periodic_mesh_3d, [TET_V, TET_T]),
    "meshadapt_face": (tm.meshadapt_face, [SQUARE_UV, size_field(), 2]),
    "meshadapt_faces_parallel": (tm.meshadapt_faces_parallel, [[(SQUARE_UV, size_field())], 2]),
    "meshadapt_face_init": (tm.meshadapt_face_init, [SQUARE_UV, size_field()]),
    "meshadapt_face_step_py": (tm.meshadapt_face_step_py, [SQUARE_UV, [[0, 1, 2], [0, 2, 3]], size_field()]),
    "remap_tris": (tm.remap_tris, [[[0, 1, 2], [1, 2, 3]], [0, 1, 2, 3]]),
    "bbox_diagonal": (tm.bbox_diagonal, [TET_V]),
    "collect_wire_uv": (tm.collect_wire_uv, [[[[0.0, 0.0], [1.0, 0.0]], [[1.0, 0.0], [1.0, 1.0]]], [False, True]]),
    "merge_vertices_with_remap": (tm.merge_vertices_with_remap, [TET_V + TET_V]),
    "merge_vertices_between_faces": (tm.merge_vertices_between_faces, [TET_V + TET_V, [(0, 4), (4, 8)]]),
    "merge_vertices": (tm.merge_vertices, [TET_V, TET_T]),
    "fix_normals_bfs": (tm.fix_normals_bfs, [TET_V, {0: {1: TET_T[:2], 2: TET_T[2:]}}]),
    "fill_boundary_holes": (tm.fill_boundary_holes, [TET_V, TET_T[:3]]),
    "close_open_edges": (tm.close_open_edges, [TET_V, TET_T[:3]]),
    "refine_surface_to_edge_length": (tm.refine_surface_to_edge_length, [TET_V, TET_T, 0.5]),
    "merge_boundary_only_3d": (tm.merge_boundary_only_3d, [TET_V + TET_V, 6]),
    "cleanup_non_manifold": (tm.cleanup_non_manifold, [TET_V, TET_T]),
    "add_multi_ring_pole_fan": (tm.add_multi_ring_pole_fan,
                                [SQUARE_UV, [[0, 1, 2]], [(0.0, 0), (1.0, 1)], 0.0, 1.0, 1.0, 0.0, True]),
}


class Boom(Exception):
    """Raised by a hostile element; a clean error as far as the module goes."""


class Hostile:
    """Stands for the number `value`; the first time it is read it applies
    `action` to every mutable container on its path (outermost first)."""

    def __init__(self, value, action, containers):
        self.value = value
        self.action = action
        self.containers = containers
        self.fired = False

    def _fire(self):
        if self.fired:
            return
        self.fired = True
        for c in self.containers:
            mutate(c, self.action)
        if self.action == "raise":
            raise Boom("hostile element")

    def __float__(self):
        self._fire()
        return float(self.value)

    def __index__(self):
        self._fire()
        return int(self.value)


def mutate(container, action):
    if isinstance(container, dict):
        if action == "clear":
            container.clear()
        elif action == "shrink":
            for k in list(container)[len(container) // 2:]:
                del container[k]
        elif action == "grow":
            for k in range(64):
                container[f"extra{k}"] = [0.0] * 64
    elif isinstance(container, list):
        if action == "clear":
            container.clear()
        elif action == "shrink":
            del container[len(container) // 2:]
        elif action == "grow":
            container.extend([container[0] if container else 0] * 4096)


def numeric_paths(value, path=()):
    """Paths (tuples of keys/indices) to every int or float leaf of value."""
    if isinstance(value, bool):
        return []
    if isinstance(value, (int, float)):
        return [path]
    if isinstance(value, dict):
        return [p for k in value for p in numeric_paths(value[k], path + (k,))]
    if isinstance(value, (list, tuple)):
        return [p for i, v in enumerate(value) for p in numeric_paths(v, path + (i,))]
    return []


def _rebuild(value, path, leaf_factory, containers):
    """A copy of value with the leaf at path replaced; the copies of the
    mutable containers on the path are appended to `containers`."""
    if not path:
        return leaf_factory(value)
    head, rest = path[0], path[1:]
    if isinstance(value, tuple):
        items = list(value)
        items[head] = _rebuild(items[head], rest, leaf_factory, containers)
        return tuple(items)
    out = copy.copy(value)
    containers.append(out)
    out[head] = _rebuild(value[head], rest, leaf_factory, containers)
    return out


def hostile_argument(value, path, action):
    containers = []
    hostile = []

    def leaf(v):
        h = Hostile(v, action, containers)
        hostile.append(h)
        return h

    return _rebuild(value, path, leaf, containers)


def mutation_cases():
    """(call name, argument index, leaf path) for the first and the last
    numeric leaf of every container argument of every call."""
    cases = []
    for name, (_, args) in CALLS.items():
        for i, a in enumerate(args):
            if not isinstance(a, (list, tuple, dict)):
                continue
            paths = numeric_paths(a)
            for p in dict.fromkeys([paths[0], paths[-1]]) if paths else []:
                cases.append((name, i, p))
    return cases


def run_mutated(name, index, path, action):
    fn, args = CALLS[name]
    args = [copy.deepcopy(a) for a in args]
    args[index] = hostile_argument(args[index], path, action)
    return fn(*args)
