"""Smoke test of examples/demo.py: the whole pipeline, its report and its pictures."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("numpy")
DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_demo_runs_the_pipeline_and_writes_pictures(tmp_path):
    out_dir = tmp_path / "pictures"
    proc = subprocess.run([sys.executable, str(DEMO), str(out_dir)], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "MPLBACKEND": "Agg"})
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout
    for line in ("faces:        4", "watertight:   yes", "tets:", "faces_failed:", "fill (mesh_volume)"):
        assert line in text, text
    if importlib.util.find_spec("matplotlib") is None:
        assert "matplotlib is not installed" in text
        return
    names = {"uv_meshes.png", "surface_3d.png", "tets_cut.png"}
    assert {p.name for p in out_dir.iterdir()} == names
    assert all((out_dir / n).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" for n in names)
    assert str(out_dir.resolve()) in text
