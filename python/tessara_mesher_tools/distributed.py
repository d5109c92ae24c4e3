"""Meshing batches on a Dask cluster (the ``dask`` extra).

The extension's objects do not pickle; the specs of the package do. Specs go
to the workers in chunks (scattered, so the graph stays small), each chunk
is meshed there with ``tessara_mesher.mesh_faces_parallel`` on the worker's
own pool, and the numpy results come back in input order.

Errors are reported as the batch scheduler reports them: every face is
meshed, then the error of the failing face with the largest cost estimate
(ties to the earlier position) is raised as ValueError with the mesher's
text. ``errors="return"`` instead puts each failing face's exception in its
place of the result list.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any, Literal, TypeVar, Union

import tessara_mesher as tm

from . import (
    FaceResult,
    FaceSpec,
    VolumeResult,
    VolumeSpec,
    _face_result,
    first_batch_error,
    mesh_volume_spec,
)

__all__ = ["mesh_faces_distributed", "mesh_volumes_distributed"]

_R = TypeVar("_R")


def _mesh_face_chunk(specs: Sequence[FaceSpec]) -> list[Union[FaceResult, BaseException]]:
    inputs = [s.to_input() for s in specs]
    try:
        outs: list[Any] = list(tm.mesh_faces_parallel(inputs))
    except ValueError:
        # The batch call names one face only: mesh one by one for each
        # face's own outcome.
        outs = []
        for face in inputs:
            try:
                outs.append(tm.mesh_face(face))
            except ValueError as exc:
                outs.append(exc)
    return [o if isinstance(o, BaseException) else _face_result(s, o) for s, o in zip(specs, outs)]


def _mesh_volume_chunk(specs: Sequence[VolumeSpec]) -> list[Union[VolumeResult, BaseException]]:
    out: list[Union[VolumeResult, BaseException]] = []
    for s in specs:
        try:
            out.append(mesh_volume_spec(s))
        except ValueError as exc:
            out.append(exc)
    return out


def _chunks(n: int, size: int) -> list[range]:
    return [range(i, min(i + size, n)) for i in range(0, n, size)]


def _run(client: Any, specs: Sequence[Any], fn: Any, chunk_size: int | None, progress: bool,
         desc: str) -> list[Any]:
    from distributed import as_completed

    n = len(specs)
    if n == 0:
        return []
    if chunk_size is None:
        # A few chunks per worker thread balance the load; more only add
        # scheduler round trips (a chunk of small faces meshes in ms).
        threads = max(1, sum(client.nthreads().values()))
        chunk_size = max(1, min(256, math.ceil(n / (4 * threads))))
    ranges = _chunks(n, chunk_size)
    # Unhashed: equal specs of an earlier call must not share its (released) keys.
    data = client.scatter([list(specs[r.start:r.stop]) for r in ranges], hash=False)
    futures = client.map(fn, data, pure=False)
    index = {f.key: k for k, f in enumerate(futures)}
    results: list[Any] = [None] * n
    bar = None
    if progress:
        from tqdm.auto import tqdm

        bar = tqdm(total=n, desc=desc, unit="face" if fn is _mesh_face_chunk else "volume")
    try:
        for fut in as_completed(futures):
            k = index[fut.key]
            part = fut.result()
            results[ranges[k].start:ranges[k].stop] = part
            if bar is not None:
                bar.update(len(part))
    finally:
        if bar is not None:
            bar.close()
        client.cancel(futures + list(data))
    return results


def mesh_faces_distributed(
    client: Any,
    specs: Sequence[FaceSpec],
    *,
    chunk_size: int | None = None,
    progress: bool = False,
    errors: Literal["raise", "return"] = "raise",
) -> list[Any]:
    """Meshes face specs on the workers of a ``distributed.Client``.

    Returns one :class:`FaceResult` per spec, in input order; the same
    meshes as ``mesh_faces_parallel`` on the same faces. ``progress`` shows a
    tqdm bar on the client. ``errors`` as described in the module doc.
    """
    specs = list(specs)
    for k, s in enumerate(specs):
        if not isinstance(s, FaceSpec):
            raise TypeError(f"specs[{k}]: expected a FaceSpec, got {type(s).__name__}")
    results = _run(client, specs, _mesh_face_chunk, chunk_size, progress, "faces")
    return _report(specs, results, errors, batch_order=True)


def mesh_volumes_distributed(
    client: Any,
    specs: Sequence[VolumeSpec],
    *,
    progress: bool = False,
    errors: Literal["raise", "return"] = "raise",
) -> list[Any]:
    """Meshes volume specs on the workers, one task each; results (a
    :class:`VolumeResult` each) in input order. With ``errors="raise"`` the
    first failing volume in input order raises."""
    specs = list(specs)
    for k, s in enumerate(specs):
        if not isinstance(s, VolumeSpec):
            raise TypeError(f"specs[{k}]: expected a VolumeSpec, got {type(s).__name__}")
    results = _run(client, specs, _mesh_volume_chunk, 1, progress, "volumes")
    return _report(specs, results, errors, batch_order=False)


def _report(specs: Sequence[Any], results: list[Any], errors: str, batch_order: bool) -> list[Any]:
    if errors == "return":
        return results
    if errors != "raise":
        raise ValueError(f"errors must be 'raise' or 'return', not {errors!r}")
    failed = [(i, r) for i, r in enumerate(results) if isinstance(r, BaseException)]
    if failed:
        exc = first_batch_error(specs, failed) if batch_order else failed[0][1]
        assert exc is not None
        raise ValueError(str(exc)) from exc
    return results
