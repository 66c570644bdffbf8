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

# The C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer
# (Debug, -O1): any report ends the test with an error, and the run with it.
sanitize=build/cpp-tests-sanitize
cmake -S . -B "$sanitize" -DSPINFLUX_BUILD_TESTS=ON -DSPINFLUX_BUILD_PYTHON=OFF \
  -DSPINFLUX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$sanitize" --parallel
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$sanitize" --output-on-failure --parallel 2

python3 -m ruff check .

# The package lives under python/, so the installed copy is what the tests import.
# --require-installed: everything above installed every extra, so a test that
# would skip for a missing import fails instead. The property tests replay the
# same examples every run (see tests/python/conftest.py).
SPINFLUX_HYPOTHESIS_PROFILE="${SPINFLUX_HYPOTHESIS_PROFILE:-ci}" \
  python3 -m pytest tests/python -q --require-installed
