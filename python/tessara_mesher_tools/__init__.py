"""Pure-Python companion of the ``tessara_mesher`` extension module.

The extension's classes hold their data in C++ and cannot be pickled, and
its results are lists that are rebuilt on every attribute read. This module
adds what a pipeline that ships faces to other processes or machines needs:

- plain-data specifications (:class:`EdgeSpec`, :class:`FaceSpec`,
  :class:`SizeFieldSpec`, :class:`VolumeSpec`) that pickle, build the
  extension's ``FaceInput``/``VolumeInput`` where they are meshed and return
  numpy results (:class:`FaceResult`, :class:`VolumeResult`);
- :func:`to_arrays`, numpy arrays from a ``FaceOutput`` or ``VolumeOutput``;
- :func:`face_points`, the UV point of every vertex index of a face result;
- :func:`validate_size_field`, which raises where the extension would only
  warn and mesh the face as "coarse";
- writers through meshio (the ``io`` extra) in :mod:`tessara_mesher_tools.io`
  and a Dask engine (the ``dask`` extra) in
  :mod:`tessara_mesher_tools.distributed`.
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, NamedTuple, Union

import numpy as np
import numpy.typing as npt

import tessara_mesher as tm

__all__ = [
    "EdgeSpec",
    "FaceArrays",
    "FaceResult",
    "FaceSpec",
    "SizeFieldError",
    "SizeFieldSpec",
    "VolumeArrays",
    "VolumeResult",
    "VolumeSpec",
    "face_cost",
    "face_points",
    "first_batch_error",
    "mesh_face_spec",
    "mesh_face_specs",
    "mesh_volume_spec",
    "to_arrays",
    "validate_size_field",
    "wire_points",
]

_REQUIRED_SCALARS = ("nu", "nv", "u_min", "u_max", "v_min", "v_max")
_REQUIRED_GRIDS = ("target_h", "metric_e", "metric_f", "metric_g")
_OPTIONAL_GRIDS = ("target_h1", "target_h2", "curvature_angle")


class SizeFieldError(ValueError):
    """A size field the mesher could not use as given."""


# --------------------------------------------------------------------------
# Results as arrays


class FaceArrays(NamedTuple):
    interior_uv_vertices: npt.NDArray[np.float64]  # (k, 2)
    triangles: npt.NDArray[np.int64]  # (m, 3)


class VolumeArrays(NamedTuple):
    interior_vertices: npt.NDArray[np.float64]  # (k, 3)
    tetrahedra: npt.NDArray[np.int64]  # (m, 4)


def _rows(rows: Sequence[Sequence[Any]], width: int, dtype: Any) -> np.ndarray:
    # One pass over a flattened chain with a known count: about half the
    # time of np.asarray on a list of lists, which inspects every row first.
    flat = np.fromiter(itertools.chain.from_iterable(rows), dtype=dtype, count=len(rows) * width)
    return flat.reshape(len(rows), width)


def to_arrays(output: Any, index_dtype: Any = np.int64) -> FaceArrays | VolumeArrays:
    """numpy arrays of a ``FaceOutput`` or ``VolumeOutput``.

    Each attribute is read once (every read of the extension's attributes
    builds a new list). A ``FaceOutput`` gives ``(interior_uv_vertices (k, 2),
    triangles (m, 3))``, a ``VolumeOutput`` ``(interior_vertices (k, 3),
    tetrahedra (m, 4))``. Indices keep the extension's numbering; see
    :func:`face_points` for the UV point of every face index.
    """
    if isinstance(output, tm.FaceOutput):
        return FaceArrays(_rows(output.interior_uv_vertices, 2, np.float64),
                          _rows(output.triangles, 3, index_dtype))
    if isinstance(output, tm.VolumeOutput):
        return VolumeArrays(_rows(output.interior_vertices, 3, np.float64),
                            _rows(output.tetrahedra, 4, index_dtype))
    raise TypeError(f"to_arrays() takes a FaceOutput or VolumeOutput, not {type(output).__name__}")


# --------------------------------------------------------------------------
# Size fields


def _grid(name: str, value: Any, count: int) -> np.ndarray:
    if isinstance(value, (str, bytes)):
        raise SizeFieldError(f"size field {name!r}: expected a sequence of numbers, got a str")
    try:
        arr = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise SizeFieldError(f"size field {name!r}: expected a sequence of numbers ({exc})") from None
    if arr.ndim != 1:
        raise SizeFieldError(f"size field {name!r}: expected a flat sequence, got shape {arr.shape}")
    if arr.size < count:
        raise SizeFieldError(f"size field {name!r}: {arr.size} values for a grid of nu * nv = {count} nodes")
    if not np.all(np.isfinite(arr[:count])):
        raise SizeFieldError(f"size field {name!r}: non-finite value at node {int(np.argmin(np.isfinite(arr)))}")
    return arr


def validate_size_field(size_field: Mapping[str, Any]) -> dict[str, Any]:
    """Checks a size-field dictionary and returns a plain ``dict`` copy.

    The extension reads a size field leniently: a ``FaceInput`` whose field
    fails to parse only warns and meshes as "coarse", an unreadable optional
    grid is dropped silently, and grids that are too short or non-finite are
    not its concern. This raises :class:`SizeFieldError` (a ValueError) for
    each of those instead: a missing or unreadable key, ``nu`` or ``nv`` not a
    positive int, a non-finite or empty UV box, a grid (optional ones
    included, when given) with fewer than ``nu * nv`` values or a non-finite
    one among them, a ``target_h`` value that is not positive, a negative
    ``metric_e`` or ``metric_g`` or a metric whose determinant E*G - F*F is
    negative beyond rounding.
    """
    if not isinstance(size_field, Mapping):
        raise SizeFieldError(f"a size field is a dict, not {type(size_field).__name__}")
    missing = [k for k in _REQUIRED_SCALARS + _REQUIRED_GRIDS if k not in size_field]
    if missing:
        raise SizeFieldError("size field lacks the key(s) " + ", ".join(repr(k) for k in missing))
    out: dict[str, Any] = {}
    for key in ("nu", "nv"):
        v = size_field[key]
        if isinstance(v, bool) or not isinstance(v, (int, np.integer)) or int(v) < 1:
            raise SizeFieldError(f"size field {key!r}: expected a positive int, got {v!r}")
        out[key] = int(v)
    for key in ("u_min", "u_max", "v_min", "v_max"):
        v = size_field[key]
        if isinstance(v, (bool, str, bytes)):
            raise SizeFieldError(f"size field {key!r}: expected a number, got {v!r}")
        try:
            number = float(v)
        except (TypeError, ValueError):
            raise SizeFieldError(f"size field {key!r}: expected a number, got {v!r}") from None
        if not math.isfinite(number):
            raise SizeFieldError(f"size field {key!r}: expected a finite number, got {number!r}")
        out[key] = number
    for lo, hi, n in (("u_min", "u_max", "nu"), ("v_min", "v_max", "nv")):
        if out[n] > 1 and not out[hi] > out[lo]:
            raise SizeFieldError(f"size field: {hi} ({out[hi]!r}) must exceed {lo} ({out[lo]!r}) "
                                 f"for a grid of {out[n]} nodes")
    count = out["nu"] * out["nv"]
    grids = {k: _grid(k, size_field[k], count) for k in _REQUIRED_GRIDS}
    for k in _OPTIONAL_GRIDS:
        if k in size_field and size_field[k] is not None:
            grids[k] = _grid(k, size_field[k], count)
    h = grids["target_h"][:count]
    if np.any(h <= 0):
        raise SizeFieldError(f"size field 'target_h': value {h[np.argmin(h)]!r} is not positive")
    e, f, g = (grids[k][:count] for k in ("metric_e", "metric_f", "metric_g"))
    for name, arr in (("metric_e", e), ("metric_g", g)):
        if np.any(arr < 0):
            raise SizeFieldError(f"size field {name!r}: negative value {arr[np.argmin(arr)]!r}")
    # A degenerate metric (a pole: E = 0) is legitimate; an indefinite one is not.
    det = e * g - f * f
    scale = np.maximum(e * g, f * f)
    bad = det < -1e-12 * scale
    if np.any(bad):
        node = int(np.argmax(bad))
        raise SizeFieldError(f"size field: metric at node {node} is indefinite "
                             f"(E*G - F*F = {det[node]!r})")
    for k, arr in grids.items():
        out[k] = arr.tolist()
    return out


@dataclass(eq=False)
class SizeFieldSpec:
    """A size field as plain data: a target edge length and the surface
    metric (E, F, G) at the nodes of an ``nu`` x ``nv`` grid over the UV box
    (u varies fastest). Checked when built (:func:`validate_size_field`)."""

    nu: int
    nv: int
    u_min: float
    u_max: float
    v_min: float
    v_max: float
    target_h: npt.ArrayLike
    metric_e: npt.ArrayLike
    metric_f: npt.ArrayLike
    metric_g: npt.ArrayLike
    target_h1: npt.ArrayLike | None = None
    target_h2: npt.ArrayLike | None = None
    curvature_angle: npt.ArrayLike | None = None

    def __post_init__(self) -> None:
        checked = validate_size_field(self._raw())
        for k, v in checked.items():
            setattr(self, k, np.asarray(v, dtype=np.float64) if isinstance(v, list) else v)

    def _raw(self) -> dict[str, Any]:
        d = {k: getattr(self, k) for k in _REQUIRED_SCALARS + _REQUIRED_GRIDS}
        for k in _OPTIONAL_GRIDS:
            if getattr(self, k) is not None:
                d[k] = getattr(self, k)
        return d

    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> SizeFieldSpec:
        return cls(**validate_size_field(d))

    def to_dict(self) -> dict[str, Any]:
        """The dictionary the extension reads (grids as lists)."""
        d = self._raw()
        for k, v in d.items():
            if isinstance(v, np.ndarray):
                d[k] = v.tolist()
        return d


# --------------------------------------------------------------------------
# Faces


def _points(value: Any, width: int, what: str) -> np.ndarray:
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{what}: expected a sequence of points, got a str")
    arr = np.asarray(value, dtype=np.float64)
    if arr.size == 0:
        arr = arr.reshape(0, width)
    if arr.ndim != 2 or arr.shape[1] != width:
        raise ValueError(f"{what}: expected points of {width} coordinates, got shape {arr.shape}")
    return arr


def _indices(value: Any, width: int, what: str) -> np.ndarray:
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{what}: expected a sequence of index rows, got a str")
    arr = np.asarray(value)
    if arr.size == 0:
        arr = arr.reshape(0, width).astype(np.int64)
    if arr.ndim != 2 or arr.shape[1] != width or not np.issubdtype(arr.dtype, np.integer):
        raise ValueError(f"{what}: expected rows of {width} ints, got shape {arr.shape}, dtype {arr.dtype}")
    if arr.size and arr.min() < 0:
        raise ValueError(f"{what}: negative index {int(arr.min())}")
    return arr.astype(np.int64, copy=False)


@dataclass(eq=False)
class EdgeSpec:
    """One boundary edge: its id, its UV polyline ((n, 2) floats) and
    whether the wire runs it backwards."""

    edge_id: int
    uv_points: npt.ArrayLike
    reversed: bool = False

    def __post_init__(self) -> None:
        self.edge_id = int(self.edge_id)
        self.uv_points = _points(self.uv_points, 2, f"edge {self.edge_id} uv_points")
        self.reversed = bool(self.reversed)

    def to_input(self) -> tm.EdgeInput:
        return tm.EdgeInput(self.edge_id, np.asarray(self.uv_points, dtype=np.float64), self.reversed)


ModeLike = Union[str, tuple[str, float], tuple[str, Mapping[str, Any]], SizeFieldSpec, None]


@dataclass(eq=False)
class FaceSpec:
    """One face as plain data, meshed by :func:`mesh_face_spec` anywhere.

    ``mode`` is "coarse" (or None), "fine" (target 1.0), ("fine", h) with a
    positive finite h, a :class:`SizeFieldSpec`, or ("adaptive", field) with
    a size-field dict or :class:`SizeFieldSpec`. Anything else raises
    ValueError here, where the extension would warn and mesh as "coarse"; a
    size field is validated. A bare "adaptive" (the extension's default 2 x 2
    field over the unit square) is refused too: give the field.
    """

    face_id: int
    boundary_edges: Sequence[EdgeSpec]
    holes: Sequence[Sequence[EdgeSpec]] = field(default_factory=list)
    is_planar: bool = True
    mode: ModeLike = "coarse"

    def __post_init__(self) -> None:
        self.face_id = int(self.face_id)
        self.boundary_edges = [_edge(e) for e in self.boundary_edges]
        self.holes = [[_edge(e) for e in hole] for hole in self.holes]
        self.is_planar = bool(self.is_planar)
        self.mode = _normalise_mode(self.mode)

    @classmethod
    def from_input(cls, face: tm.FaceInput, size_field: Mapping[str, Any] | SizeFieldSpec | None = None) -> FaceSpec:
        """The spec of an extension ``FaceInput``. Its size field cannot be
        read back from the extension, so an "adaptive" face needs it here."""
        mode: ModeLike = face.mode
        if mode == "adaptive":
            if size_field is None:
                raise ValueError(f"face {face.face_id}: an adaptive FaceInput does not give its size field "
                                 "back; pass it as size_field")
            mode = size_field if isinstance(size_field, SizeFieldSpec) else SizeFieldSpec.from_dict(size_field)
        return cls(face.face_id,
                   [EdgeSpec(e.edge_id, e.uv_points, e.reversed) for e in face.boundary_edges],
                   [[EdgeSpec(e.edge_id, e.uv_points, e.reversed) for e in hole] for hole in face.holes],
                   face.is_planar, mode)

    def to_input(self) -> tm.FaceInput:
        """The extension's ``FaceInput`` (built where it is meshed)."""
        mode = self.mode
        tm_mode: Any = ("adaptive", mode.to_dict()) if isinstance(mode, SizeFieldSpec) else mode
        return tm.FaceInput(self.face_id, [e.to_input() for e in self.boundary_edges],
                            [[e.to_input() for e in hole] for hole in self.holes], self.is_planar, tm_mode)

    def mesh(self) -> FaceResult:
        return mesh_face_spec(self)

    def wire_uv(self) -> np.ndarray:
        """The face's wire points in the mesher's numbering, (n, 2)."""
        return wire_points(self)


def _edge(e: Any) -> EdgeSpec:
    if isinstance(e, EdgeSpec):
        return e
    if isinstance(e, tm.EdgeInput):
        return EdgeSpec(e.edge_id, e.uv_points, e.reversed)
    raise TypeError(f"expected an EdgeSpec or EdgeInput, got {type(e).__name__}")


def _normalise_mode(mode: Any) -> str | tuple[str, float] | SizeFieldSpec:
    if mode is None or mode == "coarse":
        return "coarse"
    if mode == "fine":
        return ("fine", 1.0)
    if isinstance(mode, SizeFieldSpec):
        return mode
    if isinstance(mode, tuple) and len(mode) == 2 and isinstance(mode[0], str):
        name, value = mode
        if name == "fine" and not isinstance(value, (bool, str, bytes)):
            try:
                h = float(value)
            except (TypeError, ValueError):
                h = math.nan
            if math.isfinite(h) and h > 0:
                return ("fine", h)
            raise ValueError(f"mode ('fine', {value!r}): the target edge length must be a positive finite number")
        if name == "adaptive":
            if isinstance(value, SizeFieldSpec):
                return value
            if isinstance(value, Mapping):
                return SizeFieldSpec.from_dict(value)
            raise ValueError(f"mode ('adaptive', ...): expected a size-field dict, got {type(value).__name__}")
    if mode == "adaptive":
        raise ValueError("mode 'adaptive' needs its size field: ('adaptive', size_field_dict)")
    raise ValueError(f"unrecognised mesh mode {mode!r}: expected 'coarse', 'fine', ('fine', h) "
                     "or ('adaptive', size_field)")


def wire_points(face: FaceSpec | tm.FaceInput) -> np.ndarray:
    """The wire points of a face in the mesher's numbering: the outer wire's,
    then each hole's, each wire collected as ``tessara_mesher.collect_wire_uv``
    collects it (an edge's first point dropped when it repeats the point
    before it, the closing point dropped). Shape (n, 2)."""
    wires = [face.boundary_edges, *face.holes]
    pts: list[list[float]] = []
    for wire in wires:
        pts += tm.collect_wire_uv([e.uv_points for e in wire], [e.reversed for e in wire])
    return _rows(pts, 2, np.float64)


def face_points(face: FaceSpec | tm.FaceInput, output: Any) -> np.ndarray:
    """The UV point of every vertex index of ``output`` (a ``FaceOutput`` or
    :class:`FaceResult` of ``face``), shape (num_boundary_vertices + k, 2):
    the wire points in the mesher's numbering, then the interior points."""
    if isinstance(output, FaceResult):
        return output.uv
    wire = wire_points(face)
    if len(wire) != output.num_boundary_vertices:
        raise ValueError(f"face {face.face_id}: its wires give {len(wire)} points but the output has "
                         f"{output.num_boundary_vertices}: the output is not this face's")
    interior = _rows(output.interior_uv_vertices, 2, np.float64)
    return np.concatenate([wire, interior])


@dataclass(eq=False)
class FaceResult:
    """A meshed face as arrays: ``uv`` holds every vertex (the wire points
    first, ``num_boundary_vertices`` of them, then the interior ones),
    ``triangles`` the (m, 3) counter-clockwise triangles indexing ``uv``."""

    face_id: int
    uv: npt.NDArray[np.float64]
    triangles: npt.NDArray[np.int64]
    num_boundary_vertices: int

    @property
    def interior_uv_vertices(self) -> npt.NDArray[np.float64]:
        return self.uv[self.num_boundary_vertices:]

    def equals(self, other: FaceResult) -> bool:
        return (self.face_id == other.face_id and self.num_boundary_vertices == other.num_boundary_vertices
                and np.array_equal(self.uv, other.uv) and np.array_equal(self.triangles, other.triangles))


def _face_result(spec: FaceSpec, out: tm.FaceOutput) -> FaceResult:
    interior, tris = to_arrays(out)
    return FaceResult(out.face_id, np.concatenate([wire_points(spec), interior]), tris,
                      out.num_boundary_vertices)


def mesh_face_spec(spec: FaceSpec) -> FaceResult:
    """Meshes one face spec with ``tessara_mesher.mesh_face``."""
    return _face_result(spec, tm.mesh_face(spec.to_input()))


def mesh_face_specs(specs: Sequence[FaceSpec]) -> list[FaceResult]:
    """Meshes specs with ``tessara_mesher.mesh_faces_parallel`` (on this
    process's pool); errors as that function raises them."""
    outs = tm.mesh_faces_parallel([s.to_input() for s in specs])
    return [_face_result(s, o) for s, o in zip(specs, outs)]


def face_cost(spec: FaceSpec) -> float:
    """The batch scheduler's cost estimate of a face: its polyline points as
    given, times 10 unless the face is coarse."""
    edges = [*spec.boundary_edges, *(e for hole in spec.holes for e in hole)]
    n = sum(int(np.shape(e.uv_points)[0]) for e in edges)
    return float(n) * (1.0 if spec.mode == "coarse" else 10.0)


def first_batch_error(specs: Sequence[FaceSpec], errors: Iterable[tuple[int, BaseException]]) -> BaseException | None:
    """The error ``mesh_faces_parallel`` would report among per-face errors
    (index, exception): that of the failing face with the largest cost,
    ties going to the earlier input position."""
    best: tuple[float, int, BaseException] | None = None
    for i, exc in errors:
        key = (-face_cost(specs[i]), i)
        if best is None or key < (best[0], best[1]):
            best = (key[0], key[1], exc)
    return None if best is None else best[2]


# --------------------------------------------------------------------------
# Volumes


@dataclass(eq=False)
class VolumeSpec:
    """A closed triangulated boundary ((n, 3) points, (m, 3) triangles) and
    the wanted tetrahedron edge length, as plain data."""

    boundary_vertices: npt.ArrayLike
    boundary_triangles: npt.ArrayLike
    target_edge_length: float

    def __post_init__(self) -> None:
        self.boundary_vertices = _points(self.boundary_vertices, 3, "boundary_vertices")
        self.boundary_triangles = _indices(self.boundary_triangles, 3, "boundary_triangles")
        h = float(self.target_edge_length)
        if not (math.isfinite(h) and h > 0):
            raise ValueError(f"target_edge_length must be a positive finite number, got {self.target_edge_length!r}")
        self.target_edge_length = h

    def to_input(self) -> tm.VolumeInput:
        return tm.VolumeInput(np.asarray(self.boundary_vertices, dtype=np.float64),
                              np.asarray(self.boundary_triangles, dtype=np.int64), self.target_edge_length)

    def mesh(self) -> VolumeResult:
        return mesh_volume_spec(self)


@dataclass(eq=False)
class VolumeResult:
    """A tetrahedral mesh as arrays: ``vertices`` holds the boundary vertices
    then the interior ones, ``tetrahedra`` the (m, 4) tetrahedra indexing it,
    ``stats`` the boundary-recovery counters."""

    vertices: npt.NDArray[np.float64]
    tetrahedra: npt.NDArray[np.int64]
    num_boundary_vertices: int
    stats: dict[str, int]

    def equals(self, other: VolumeResult) -> bool:
        return (self.num_boundary_vertices == other.num_boundary_vertices and self.stats == other.stats
                and np.array_equal(self.vertices, other.vertices)
                and np.array_equal(self.tetrahedra, other.tetrahedra))


def mesh_volume_spec(spec: VolumeSpec) -> VolumeResult:
    """Meshes one volume spec with ``tessara_mesher.mesh_volume``."""
    out = tm.mesh_volume(spec.to_input())
    interior, tets = to_arrays(out)
    boundary = np.asarray(spec.boundary_vertices, dtype=np.float64)
    return VolumeResult(np.concatenate([boundary, interior]), tets, len(boundary),
                        dict(out.boundary_recovery_stats))
