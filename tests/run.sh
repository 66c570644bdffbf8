#!/usr/bin/env bash
# Builds and installs the package, then runs the C++ and the Python tests.
# Run from anywhere; needs a C++ compiler and, for the C++ tests, GoogleTest.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 -m pip install --quiet ".[test,interop,plot,progress]"

if [ ! -e /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq && apt-get install -y -qq googletest libgtest-dev >/dev/null
  else
    echo "GoogleTest is missing: install Debian's googletest and libgtest-dev" >&2
    exit 1
  fi
fi

build=build/cpp-tests
cmake -S . -B "$build" -DSPINFLUX_BUILD_TESTS=ON -DSPINFLUX_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" --parallel
ctest --test-dir "$build" --output-on-failure

python3 -m ruff check .

# The package lives under python/, so the installed copy is what the tests import.
python3 -m pytest tests/python -q
