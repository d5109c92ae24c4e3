"""Type stubs for the tessara_mesher extension module.

Parameters take what the module converts: any sequence (not a str) of the
right items, or an array (numpy arrays take a fast path). Results are fresh
Python lists. The per-parameter notes here are for editors; the module's own
docstrings are the ones ``help()`` shows.
"""

from collections.abc import Sequence
from typing import Any, SupportsFloat, SupportsIndex, TypeAlias, TypeVar, Union

import numpy.typing as npt

# A number the module reads as a 64-bit float (int, float, numpy scalars).
_Float: TypeAlias = Union[SupportsFloat, SupportsIndex]
# A non-negative int (int, numpy integer scalars).
_Index: TypeAlias = SupportsIndex
_Array: TypeAlias = npt.NDArray[Any]

# [u, v] points, [x, y, z] points and [i, j, k] triangles: sequences of
# fixed-length items, or 2-D arrays of shape (n, 2), (n, 3), (n, 3).
_Points2: TypeAlias = Union[Sequence[Sequence[_Float]], _Array]
_Points3: TypeAlias = Union[Sequence[Sequence[_Float]], _Array]
_Tris: TypeAlias = Union[Sequence[Sequence[_Index]], _Array]
_Floats: TypeAlias = Union[Sequence[_Float], _Array]
_Indices: TypeAlias = Union[Sequence[_Index], _Array]
_Bools: TypeAlias = Union[Sequence[bool], _Array]

# The size-field dictionary: a dict (a Mapping of another kind is refused)
# with the keys "nu", "nv", "u_min", "u_max", "v_min", "v_max", "target_h",
# "metric_e", "metric_f", "metric_g" and the optional "target_h1",
# "target_h2", "curvature_angle".
_SizeField: TypeAlias = dict[str, Any]

# A face's meshing mode: "coarse", "fine", "adaptive", ("fine", h),
# ("adaptive", size_field). Anything else is accepted too and falls back to
# "coarse" with a UserWarning, so the setter takes any object.
_Mode: TypeAlias = Union[str, tuple[str, _Float], tuple[str, _SizeField], None]

_TrisT = TypeVar("_TrisT", bound=_Tris)

_Uv = list[float]
_Vec3 = list[float]
_Tri = list[int]

class EdgeInput:
    """A boundary edge with its UV polyline."""

    def __init__(self, edge_id: _Index, uv_points: _Points2, reversed: bool = False) -> None:
        """A boundary edge of a face.

        Args:
            edge_id: the edge's id, 0 to 2**64 - 1 (edges shared by two
                wires, such as a seam, carry the same id).
            uv_points: the edge's polyline in the face's UV space, [u, v]
                pairs; at least two points.
            reversed: True when the wire runs the polyline backwards.
        """

    @property
    def edge_id(self) -> int: ...
    @edge_id.setter
    def edge_id(self, value: _Index) -> None: ...
    @property
    def uv_points(self) -> list[_Uv]:
        """The polyline, as a new list of [u, v] lists on every read."""

    @uv_points.setter
    def uv_points(self, value: _Points2) -> None: ...
    @property
    def reversed(self) -> bool: ...
    @reversed.setter
    def reversed(self, value: bool) -> None: ...

class FaceInput:
    """Input for meshing a single face."""

    def __init__(
        self,
        face_id: _Index,
        boundary_edges: Sequence[EdgeInput],
        holes: Sequence[Sequence[EdgeInput]] = ...,
        is_planar: bool = True,
        mode: _Mode = None,
    ) -> None:
        """One face: its outer wire, its holes and how to mesh it.

        Args:
            face_id: the face's id, 0 to 2**64 - 1; returned in the output.
            boundary_edges: the outer wire's edges in wire order (copied).
            holes: one sequence of edges per inner wire (copied).
            is_planar: whether the face is planar.
            mode: "coarse" (the wire's constrained triangulation),
                ("fine", h) for a uniform target edge length h, or
                ("adaptive", size_field) for a size-field dict. None keeps
                "coarse"; an unrecognised value warns and falls back to it.
        """

    @property
    def face_id(self) -> int: ...
    @face_id.setter
    def face_id(self, value: _Index) -> None: ...
    @property
    def boundary_edges(self) -> list[EdgeInput]:
        """Copies of the outer wire's edges: changing them does not change the face."""

    @boundary_edges.setter
    def boundary_edges(self, value: Sequence[EdgeInput]) -> None: ...
    @property
    def holes(self) -> list[list[EdgeInput]]:
        """Copies of the inner wires' edges."""

    @holes.setter
    def holes(self, value: Sequence[Sequence[EdgeInput]]) -> None: ...
    @property
    def is_planar(self) -> bool: ...
    @is_planar.setter
    def is_planar(self, value: bool) -> None: ...
    @property
    def mode(self) -> Union[str, tuple[str, float]]:
        """"coarse", "adaptive" (the size field is not returned) or ("fine", h)."""

    @mode.setter
    def mode(self, value: object) -> None: ...

class FaceOutput:
    """Output from meshing a single face."""

    @property
    def face_id(self) -> int: ...
    @property
    def interior_uv_vertices(self) -> list[_Uv]:
        """The vertices added beyond the wire points; vertex index
        num_boundary_vertices + k is interior_uv_vertices[k]."""

    @property
    def triangles(self) -> list[_Tri]:
        """Counter-clockwise [i, j, k] in UV; a new list on every read."""

    @property
    def num_boundary_vertices(self) -> int:
        """The number of wire points: indices below it are the wires' points
        in wire order (outer wire, then holes; a point shared by two
        consecutive edges counted once)."""

def mesh_face(input: FaceInput) -> FaceOutput:
    """Mesh a single face.

    Args:
        input: the face. Core errors raise ValueError with their text.
    """

def mesh_faces_parallel(inputs: Sequence[FaceInput]) -> list[FaceOutput]:
    """Mesh multiple faces in parallel.

    Args:
        inputs: the faces; results come back in this order. The first
            failing face (as the batch scheduler reports it) raises
            ValueError and no result is returned.
    """

def mesh_faces_dag(inputs: Sequence[FaceInput]) -> list[FaceOutput]:
    """Mesh faces using the DAG scheduler (priority-based parallel execution).

    Args:
        inputs: the faces; results come back in this order.
    """

class VolumeInput:
    """Input for volume (tetrahedral) meshing."""

    def __init__(
        self,
        boundary_vertices: _Points3,
        boundary_triangles: _Tris,
        target_edge_length: _Float,
    ) -> None:
        """A closed triangulated boundary and the wanted tetrahedron size.

        Args:
            boundary_vertices: the boundary's [x, y, z] points.
            boundary_triangles: the boundary's [i, j, k] triangles, indices
                into boundary_vertices.
            target_edge_length: the wanted edge length of the tetrahedra.
        """

    @property
    def boundary_vertices(self) -> list[_Vec3]: ...
    @boundary_vertices.setter
    def boundary_vertices(self, value: _Points3) -> None: ...
    @property
    def boundary_triangles(self) -> list[_Tri]: ...
    @boundary_triangles.setter
    def boundary_triangles(self, value: _Tris) -> None: ...
    @property
    def target_edge_length(self) -> float: ...
    @target_edge_length.setter
    def target_edge_length(self, value: _Float) -> None: ...

class VolumeOutput:
    """Output from volume meshing."""

    @property
    def interior_vertices(self) -> list[_Vec3]:
        """Vertices added inside; index n_boundary + k is interior_vertices[k]."""

    @property
    def tetrahedra(self) -> list[list[int]]:
        """[i, j, k, l] tetrahedra over the boundary then the interior vertices."""

    @property
    def boundary_recovery_stats(self) -> dict[str, int]:
        """The keys "edges_recovered", "faces_recovered", "edges_failed", "faces_failed"."""

def mesh_volume(input: VolumeInput) -> VolumeOutput:
    """Mesh a volume with tetrahedra.

    Args:
        input: the boundary and target size.
    """

def optimize_mesh_3d(
    vertices: _Points3,
    triangles: _Tris,
    target_h: _Floats,
    num_boundary_vertices: _Index,
    passes: _Index = 3,
    collapse_ratio: _Float = 0.3,
) -> tuple[list[_Vec3], list[_Tri]]:
    """Optimize a 3D triangle mesh by collapsing short edges and swapping for quality.

    Args:
        vertices: [x, y, z] points.
        triangles: [i, j, k] triangles.
        target_h: the target edge length at each vertex (as many as vertices,
            else ValueError).
        num_boundary_vertices: the first vertices, which are never collapsed.
        passes: the number of optimisation passes.
        collapse_ratio: edges shorter than this fraction of the target collapse.

    Returns:
        (new_vertices, new_triangles).
    """

def collapse_periodic_mesh_3d(
    vertices: _Points3,
    triangles: _Tris,
    passes: _Index = 3,
    collapse_ratio: _Float = 0.7,
) -> tuple[list[_Vec3], list[_Tri]]:
    """Collapse-only 3D mesh optimizer for periodic surfaces.

    Args:
        vertices: [x, y, z] points.
        triangles: [i, j, k] triangles.
        passes: the number of passes.
        collapse_ratio: edges shorter than collapse_ratio times the median
            edge length collapse.

    Returns:
        (new_vertices, new_triangles).
    """

def meshadapt_face(
    boundary_uv: _Points2, size_field: _SizeField, max_iterations: _Index = 10
) -> tuple[list[_Uv], list[_Tri]]:
    """Mesh a parametric surface face using the MeshAdapt algorithm.

    Args:
        boundary_uv: the boundary polygon, [u, v] pairs (closed implicitly).
        size_field: the size-field dict (only a dict; else ValueError).
        max_iterations: the number of MeshAdapt iterations.

    Returns:
        (uv_vertices, triangles).
    """

def meshadapt_faces_parallel(
    inputs: Sequence[tuple[_Points2, _SizeField]], max_iterations: _Index = 10
) -> list[tuple[list[_Uv], list[_Tri]]]:
    """Mesh multiple parametric faces in parallel with MeshAdapt.

    Args:
        inputs: (boundary_uv, size_field) tuples.
        max_iterations: the number of MeshAdapt iterations per face.

    Returns:
        One (uv_vertices, triangles) tuple per input, in input order.
    """

def meshadapt_face_init(boundary_uv: _Points2, size_field: _SizeField) -> tuple[list[_Uv], list[_Tri]]:
    """Build the initial CDT mesh for incremental MeshAdapt.

    Args:
        boundary_uv: the boundary polygon, [u, v] pairs (closed implicitly).
        size_field: the size-field dict.

    Returns:
        (uv_vertices, triangles) for meshadapt_face_step_py.
    """

def meshadapt_face_step_py(
    vertices_uv: _Points2,
    triangles: _Tris,
    size_field: _SizeField,
    max_iterations: _Index = 10,
) -> tuple[list[_Uv], list[_Tri], bool]:
    """Run one MeshAdapt iteration on a mesh given as flat arrays.

    Args:
        vertices_uv: the mesh's [u, v] vertices.
        triangles: the mesh's [i, j, k] triangles.
        size_field: the size-field dict.
        max_iterations: accepted; exactly one iteration runs.

    Returns:
        (new_vertices, new_triangles, changed).
    """

def remap_tris(
    triangles: _Tris, remap: _Indices, dedup: bool = False, flip: bool = False
) -> list[_Tri]:
    """Remap triangle indices, filtering degenerates and optionally deduplicating.

    Args:
        triangles: [i, j, k] triangles.
        remap: remap[old] is the new index of vertex old.
        dedup: drop triangles with the same three vertices as an earlier one.
        flip: reverse every triangle's winding.
    """

def bbox_diagonal(vertices: _Points3) -> float:
    """Compute the bounding-box diagonal of a list of 3D vertices.

    Args:
        vertices: [x, y, z] points; 0.0 for none.
    """

def collect_wire_uv(edges: Sequence[_Points2], reversed: _Bools) -> list[_Uv]:
    """Collect UV points from boundary edges, deduplicating shared endpoints.

    Args:
        edges: one UV polyline per edge, in wire order.
        reversed: one flag per edge.

    Returns:
        The wire's points in the numbering mesh_face gives them.
    """

def merge_vertices_with_remap(
    vertices: _Points3, tol: _Float | None = None
) -> tuple[list[_Vec3], list[int]]:
    """Merge duplicate 3D vertices, returning (new_vertices, remap_list).

    Args:
        vertices: [x, y, z] points.
        tol: the merge distance; None computes it from the bounding-box diagonal.
    """

def merge_vertices_between_faces(
    vertices: _Points3, face_ranges: Sequence[tuple[_Index, _Index]], tol: _Float | None = None
) -> tuple[list[_Vec3], list[int]]:
    """Merge vertices from DIFFERENT faces only (preserves within-face topology).

    Args:
        vertices: [x, y, z] points of all faces.
        face_ranges: one (start, end) tuple per face (tuples, not lists).
        tol: the merge distance; None computes a default.
    """

def merge_vertices(
    vertices: _Points3, triangles: _Tris, tol: _Float | None = None
) -> tuple[list[_Vec3], list[_Tri]]:
    """Merge duplicate 3D vertices and remap triangle indices.

    Args:
        vertices: [x, y, z] points.
        triangles: [i, j, k] triangles.
        tol: the merge distance; None computes a default.
    """

def fix_normals_bfs(
    vertices: _Points3,
    triangles_by_solid_by_face: dict[int, dict[int, _TrisT]],
) -> dict[int, dict[int, list[_Tri]]]:
    """Fix triangle winding using BFS edge propagation + signed volume.

    Args:
        vertices: [x, y, z] points.
        triangles_by_solid_by_face: solid id -> face id -> triangles, as
            dicts (a Mapping of another kind is refused).
    """

def fill_boundary_holes(vertices: _Points3, triangles: _Tris) -> list[_Tri]:
    """Fill boundary holes in a triangle mesh using fan triangulation.

    Args:
        vertices: [x, y, z] points.
        triangles: [i, j, k] triangles.

    Returns:
        The triangles plus the hole-filling ones.
    """

def close_open_edges(vertices: _Points3, triangles: _Tris) -> list[_Tri]:
    """Close open edges by greedily adding bridging triangles.

    Args:
        vertices: [x, y, z] points.
        triangles: [i, j, k] triangles.
    """

def refine_surface_to_edge_length(
    vertices: _Points3, triangles: _Tris, max_edge_length: _Float
) -> tuple[list[_Vec3], list[_Tri]]:
    """Refine a triangle mesh so no edge exceeds max_edge_length.

    Args:
        vertices: [x, y, z] points.
        triangles: [i, j, k] triangles.
        max_edge_length: the longest edge allowed.
    """

def merge_boundary_only_3d(vertices: _Points3, n_boundary: _Index) -> tuple[list[_Vec3], list[int]]:
    """Merge only boundary vertices (indices 0..n_boundary) by 3D proximity.

    Args:
        vertices: [x, y, z] points, the boundary ones first.
        n_boundary: the number of boundary vertices.

    Returns:
        (new_vertices, remap_list), remap_list[old] the new index.
    """

def cleanup_non_manifold(vertices: _Points3, triangles: _Tris) -> list[_Tri]:
    """Combined mesh cleanup: dedup + non-manifold removal + hole fill + edge close.

    Args:
        vertices: [x, y, z] points.
        triangles: [i, j, k] triangles.
    """

def add_multi_ring_pole_fan(
    verts_uv: _Points2,
    tris: _Tris,
    boundary_row: Sequence[tuple[_Float, _Index]],
    u0: _Float,
    u1: _Float,
    v_pole: _Float,
    v_boundary: _Float,
    pole_at_top: bool,
) -> tuple[list[_Uv], list[_Tri]]:
    """Add a 2-ring pole fan between a pole and boundary row in UV space.

    Args:
        verts_uv: the UV vertices so far.
        tris: the triangles so far.
        boundary_row: (u, vertex index) tuples of the row next to the pole.
        u0: the u range's start.
        u1: the u range's end.
        v_pole: the pole's v.
        v_boundary: the boundary row's v.
        pole_at_top: whether the pole lies above the row.

    Returns:
        The updated (verts_uv, tris).
    """

def set_thread_count(n: _Index) -> None:
    """Set the number of threads used for parallel meshing.

    Args:
        n: the thread count; 0 for the default. RuntimeError once the pool exists.
    """
