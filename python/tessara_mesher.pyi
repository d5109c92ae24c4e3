"""Type stubs for the tessara_mesher extension module."""

from typing import Dict, List, Mapping, Optional, Sequence, Tuple, Union

_Uv = Sequence[float]
_Vec3 = Sequence[float]
_Tri = Sequence[int]
_SizeField = Mapping[str, object]
_Mode = Union[str, Tuple[str, float], Tuple[str, _SizeField], None]

class EdgeInput:
    """A boundary edge with its UV polyline."""

    def __init__(self, edge_id: int, uv_points: Sequence[_Uv], reversed: bool = False) -> None: ...
    edge_id: int
    uv_points: List[List[float]]
    reversed: bool

class FaceInput:
    """Input for meshing a single face."""

    def __init__(
        self,
        face_id: int,
        boundary_edges: Sequence[EdgeInput],
        holes: Sequence[Sequence[EdgeInput]] = ...,
        is_planar: bool = True,
        mode: _Mode = None,
    ) -> None: ...
    face_id: int
    boundary_edges: List[EdgeInput]
    holes: List[List[EdgeInput]]
    is_planar: bool
    @property
    def mode(self) -> Union[str, Tuple[str, float]]: ...
    @mode.setter
    def mode(self, value: object) -> None: ...

class FaceOutput:
    """Output from meshing a single face."""

    @property
    def face_id(self) -> int: ...
    @property
    def interior_uv_vertices(self) -> List[List[float]]: ...
    @property
    def triangles(self) -> List[List[int]]: ...
    @property
    def num_boundary_vertices(self) -> int: ...

def mesh_face(input: FaceInput) -> FaceOutput: ...
def mesh_faces_parallel(inputs: Sequence[FaceInput]) -> List[FaceOutput]: ...
def mesh_faces_dag(inputs: Sequence[FaceInput]) -> List[FaceOutput]: ...

class VolumeInput:
    """Input for volume (tetrahedral) meshing."""

    def __init__(
        self,
        boundary_vertices: Sequence[_Vec3],
        boundary_triangles: Sequence[_Tri],
        target_edge_length: float,
    ) -> None: ...
    boundary_vertices: List[List[float]]
    boundary_triangles: List[List[int]]
    target_edge_length: float

class VolumeOutput:
    """Output from volume meshing."""

    @property
    def interior_vertices(self) -> List[List[float]]: ...
    @property
    def tetrahedra(self) -> List[List[int]]: ...
    @property
    def boundary_recovery_stats(self) -> Dict[str, int]: ...

def mesh_volume(input: VolumeInput) -> VolumeOutput: ...
def optimize_mesh_3d(
    vertices: Sequence[_Vec3],
    triangles: Sequence[_Tri],
    target_h: Sequence[float],
    num_boundary_vertices: int,
    passes: int = 3,
    collapse_ratio: float = 0.3,
) -> Tuple[List[List[float]], List[List[int]]]: ...
def collapse_periodic_mesh_3d(
    vertices: Sequence[_Vec3],
    triangles: Sequence[_Tri],
    passes: int = 3,
    collapse_ratio: float = 0.7,
) -> Tuple[List[List[float]], List[List[int]]]: ...
def meshadapt_face(
    boundary_uv: Sequence[_Uv], size_field: _SizeField, max_iterations: int = 10
) -> Tuple[List[List[float]], List[List[int]]]: ...
def meshadapt_faces_parallel(
    inputs: Sequence[Tuple[Sequence[_Uv], _SizeField]], max_iterations: int = 10
) -> List[Tuple[List[List[float]], List[List[int]]]]: ...
def meshadapt_face_init(
    boundary_uv: Sequence[_Uv], size_field: _SizeField
) -> Tuple[List[List[float]], List[List[int]]]: ...
def meshadapt_face_step_py(
    vertices_uv: Sequence[_Uv],
    triangles: Sequence[_Tri],
    size_field: _SizeField,
    max_iterations: int = 10,
) -> Tuple[List[List[float]], List[List[int]], bool]: ...
def remap_tris(
    triangles: Sequence[_Tri], remap: Sequence[int], dedup: bool = False, flip: bool = False
) -> List[List[int]]: ...
def bbox_diagonal(vertices: Sequence[_Vec3]) -> float: ...
def collect_wire_uv(edges: Sequence[Sequence[_Uv]], reversed: Sequence[bool]) -> List[List[float]]: ...
def merge_vertices_with_remap(
    vertices: Sequence[_Vec3], tol: Optional[float] = None
) -> Tuple[List[List[float]], List[int]]: ...
def merge_vertices_between_faces(
    vertices: Sequence[_Vec3], face_ranges: Sequence[Tuple[int, int]], tol: Optional[float] = None
) -> Tuple[List[List[float]], List[int]]: ...
def merge_vertices(
    vertices: Sequence[_Vec3], triangles: Sequence[_Tri], tol: Optional[float] = None
) -> Tuple[List[List[float]], List[List[int]]]: ...
def fix_normals_bfs(
    vertices: Sequence[_Vec3],
    triangles_by_solid_by_face: Mapping[int, Mapping[int, Sequence[_Tri]]],
) -> Dict[int, Dict[int, List[List[int]]]]: ...
def fill_boundary_holes(vertices: Sequence[_Vec3], triangles: Sequence[_Tri]) -> List[List[int]]: ...
def close_open_edges(vertices: Sequence[_Vec3], triangles: Sequence[_Tri]) -> List[List[int]]: ...
def refine_surface_to_edge_length(
    vertices: Sequence[_Vec3], triangles: Sequence[_Tri], max_edge_length: float
) -> Tuple[List[List[float]], List[List[int]]]: ...
def merge_boundary_only_3d(
    vertices: Sequence[_Vec3], n_boundary: int
) -> Tuple[List[List[float]], List[int]]: ...
def cleanup_non_manifold(vertices: Sequence[_Vec3], triangles: Sequence[_Tri]) -> List[List[int]]: ...
def add_multi_ring_pole_fan(
    verts_uv: Sequence[_Uv],
    tris: Sequence[_Tri],
    boundary_row: Sequence[Tuple[float, int]],
    u0: float,
    u1: float,
    v_pole: float,
    v_boundary: float,
    pole_at_top: bool,
) -> Tuple[List[List[float]], List[List[int]]]: ...
def set_thread_count(n: int) -> None: ...
