#!/usr/bin/env bash
# Builds and installs the package, then runs the C++ and the Python tests.
# Run from anywhere; needs a C++ compiler and, for the C++ tests, GoogleTest.
set -euo pipefail
cd "$(dirname "$0")/.."

# The MPI extra (mpi4py) where an MPI library is installed.
extras="test,interop,plot,progress"
if command -v mpirun >/dev/null; then extras="$extras,mpi"; fi
python3 -m pip install --quiet ".[$extras]"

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

# The distributed evolution under 1, 2 and 4 MPI ranks, where an MPI library is
# installed (.ci/run installs Open MPI); each run fails the script if a test fails.
if command -v mpirun >/dev/null; then
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
  for ranks in 1 2 4; do
    echo "MPI tests on $ranks rank(s)"
    timeout 900 mpirun -np "$ranks" --oversubscribe \
      python3 -m pytest tests/mpi -q -p no:cacheprovider --color=no
  done
else
  echo "mpirun not found: the MPI tests did not run (install libopenmpi-dev openmpi-bin)" >&2
fi
