"""The typing stubs: stubtest against the built module, mypy on usage files."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")
pytest.importorskip("numpy")

HERE = Path(__file__).parent / "typing"
ROOT = Path(__file__).resolve().parents[2]
PYPROJECT = ROOT / "pyproject.toml"


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    # One cache for both runs: most of mypy's time goes into numpy's stubs.
    # The stubs are found as an installed PEP 561 package, or beside the
    # companion package on PYTHONPATH in a development build.
    cwd = tmp_path_factory.mktemp("mypy")

    env = {**os.environ, "MYPY_CACHE_DIR": str(cwd / "cache")}
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))

    def run(args):
        proc = subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd,
                              env=env, timeout=600)
        return proc.returncode, proc.stdout + proc.stderr

    return run


def test_stubtest_finds_no_mismatch(run):
    rc, out = run(["mypy.stubtest", "tessara_mesher", "--allowlist", str(HERE / "stubtest_allowlist.txt")])
    assert rc == 0, out


def test_mypy_accepts_what_the_module_accepts_and_flags_the_rest(run):
    # The companion package from the source tree (an installed copy would
    # make mypy take site-packages for a source root).
    targets = [str(HERE / "usage_ok.py"), str(HERE / "usage_bad.py"), str(ROOT / "python" / "tessara_mesher_tools")]
    rc, out = run(["mypy", "--config-file", str(PYPROJECT), "--strict", "--no-error-summary", "--show-error-codes", *targets])
    flagged = {(Path(m[0]).name, int(m[1])) for m in re.findall(r"^(.*?\.py):(\d+): error", out, re.M)}
    bad = (HERE / "usage_bad.py").read_text().splitlines()
    expected = {("usage_bad.py", i + 1) for i, line in enumerate(bad) if line.endswith("# E")}
    assert flagged == expected, out
