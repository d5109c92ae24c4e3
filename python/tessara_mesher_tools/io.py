"""Mesh files through meshio (the ``io`` extra: ``pip install tessara-mesher[io]``).

The format follows the file name's extension (``.vtu``, ``.msh``, ``.obj``,
``.stl``, ``.xdmf``, ...); meshio writes it, nothing here is hand-written.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

from . import FaceResult, VolumeResult, _indices, _points, to_arrays

__all__ = ["write_face", "write_surface", "write_volume"]


def _meshio() -> Any:
    try:
        import meshio
    except ImportError:
        raise ImportError("writing mesh files needs meshio: pip install 'tessara-mesher[io]'") from None
    return meshio


def write_surface(path: str, vertices: Any, triangles: Any, **kwargs: Any) -> None:
    """Writes a triangle surface ((n, 3) points, (m, 3) triangles), such as
    the results of ``merge_vertices`` or ``fix_normals_bfs``."""
    meshio = _meshio()
    pts = _points(vertices, 3, "vertices")
    tris = _indices(triangles, 3, "triangles")
    meshio.write(path, meshio.Mesh(pts, [("triangle", tris)]), **kwargs)


def write_face(path: str, result: FaceResult, to3d: Callable[[np.ndarray], np.ndarray] | None = None,
               **kwargs: Any) -> None:
    """Writes a meshed face. Points are the UV points with z = 0, or
    ``to3d(uv)`` ((n, 2) -> (n, 3)) when given, so the file shows the face
    on its surface."""
    uv = np.asarray(result.uv, dtype=np.float64)
    pts = np.column_stack([uv, np.zeros(len(uv))]) if to3d is None else _points(to3d(uv), 3, "to3d(uv)")
    write_surface(path, pts, result.triangles, **kwargs)


def write_volume(path: str, result: VolumeResult | Any, boundary_vertices: Any = None, **kwargs: Any) -> None:
    """Writes a tetrahedral mesh: a :class:`VolumeResult`, or a
    ``VolumeOutput`` with the ``boundary_vertices`` it was meshed from (its
    indices start with them)."""
    meshio = _meshio()
    if isinstance(result, VolumeResult):
        pts, tets = result.vertices, result.tetrahedra
    else:
        if boundary_vertices is None:
            raise TypeError("write_volume() of a VolumeOutput needs the boundary_vertices it was meshed from")
        interior, tets = to_arrays(result)
        pts = np.concatenate([_points(boundary_vertices, 3, "boundary_vertices"), interior])
    meshio.write(path, meshio.Mesh(pts, [("tetra", tets)]), **kwargs)
