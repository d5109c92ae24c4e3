#!/usr/bin/env bash
# Set up a fresh Debian machine (as root) and run the demo or every test.
#   scripts/setup.sh demo   install (with matplotlib), then run examples/demo.py
#   scripts/setup.sh test   install (with the test, io and dask extras), then run
#                           the C++ units (ctest) and pytest
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-demo}"
case "$what" in
  demo|test) ;;
  *)
    echo "usage: scripts/setup.sh demo|test" >&2
    exit 2
    ;;
esac

need=()
for pkg in g++ cmake ninja-build libtbb-dev libgtest-dev python3-dev python3-venv; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi

PY="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
VPY="$PWD/.venv/bin/python"
"$VPY" -m pip install -q --upgrade pip
"$VPY" -m pip install -q "scikit-build-core>=0.10" "pybind11>=2.13" cmake ninja numpy
if [ "$what" = demo ]; then
  extras=""
  "$VPY" -m pip install -q matplotlib
else
  # pytest, hypothesis and mypy, and what the optional tests use (meshio,
  # dask, distributed).
  extras="[test,io,dask]"
fi
# A build dir of our own keeps re-runs incremental (the package's default is
# a temporary one, so that read-only checkouts install).
"$VPY" -m pip install -q --no-build-isolation -C build-dir="build/{wheel_tag}" ".$extras"

if [ "$what" = demo ]; then
  "$VPY" examples/demo.py
  exit 0
fi

jobs="$(nproc)"
cmake -S . -B build/tests -G Ninja -DTESSARA_BUILD_PYTHON=OFF -DTESSARA_BUILD_TESTS=ON \
  ${TESSARA_SANITIZE:+-DTESSARA_SANITIZE=$TESSARA_SANITIZE} >/dev/null
cmake --build build/tests -j "$jobs"
if [ "${TESSARA_SANITIZE:-}" = thread ]; then
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
fi
(cd build/tests && ctest --output-on-failure -j "$jobs")
"$VPY" -m pytest -q tests/python
