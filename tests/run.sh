#!/usr/bin/env bash
# Builds and installs the package, runs the C++ and the Python tests, then
# builds the documentation and opens its pages in a headless browser.
# Run from anywhere; needs a C++ compiler, and GoogleTest, Open MPI and
# Chromium (installed from Debian when run as root).
set -euo pipefail
cd "$(dirname "$0")/.."

# GoogleTest (C++ tests), Open MPI (the distributed tests) and Chromium (the
# documentation's browser check) from Debian, when run as root; otherwise they
# must be there already.
need=()
[ -e /usr/include/gtest/gtest.h ] || need+=(googletest libgtest-dev)
command -v mpirun >/dev/null || need+=(libopenmpi-dev openmpi-bin)
command -v chromium >/dev/null || need+=(chromium)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "missing: install Debian's ${need[*]}" >&2
    exit 1
  fi
fi

python3 -m pip install --quiet ".[test,interop,plot,progress,mpi,hdf5,docs]"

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

# The commands below from this Python's own scripts, which need not be on PATH.
scripts="$(python3 -c 'import sysconfig; print(sysconfig.get_path("scripts"))')"
python3 -m ruff check .
python3 -m ruff format --check .
# The C++ sources as .clang-format lays them out.
find core sector evolve distributed bindings tests/cpp bench \( -name '*.cpp' -o -name '*.hpp' \) \
  -print0 | xargs -0 "$scripts/clang-format" --dry-run -Werror
# The package's types, checked against the committed stub of the compiled module.
python3 -m mypy
# The package's layers (the contracts in pyproject.toml), on the installed copy.
"$scripts/lint-imports"

# The package lives under python/, so the installed copy is what the tests import.
# --require-installed: everything above installed every extra, so a test that
# would skip for a missing import fails instead. The property tests replay the
# same examples every run (see tests/python/conftest.py).
SPINFLUX_HYPOTHESIS_PROFILE="${SPINFLUX_HYPOTHESIS_PROFILE:-ci}" \
  python3 -m pytest tests/python -q --require-installed

# The distributed evolution under 1, 2 and 4 MPI ranks; each run fails the
# script if a test fails.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
for ranks in 1 2 4; do
  echo "MPI tests on $ranks rank(s)"
  timeout 900 mpirun -np "$ranks" --oversubscribe \
    python3 -m pytest tests/mpi -q -p no:cacheprovider --color=no
done

# The documentation, from scratch and exactly as the README builds it: its
# command, in a fresh virtual environment (so the docs extra must be enough),
# every tutorial running against the package it installs; warnings are errors
# and every cross-reference must resolve. Then every page in headless Chromium.
rm -rf docs/_build docs/tutorials docs/_generated
docs_venv="$(mktemp -d)"
trap 'rm -rf "$docs_venv"' EXIT
python3 -m venv "$docs_venv"
docs_command="$(grep -m1 "^pip install '.\[docs\]'" README.md)"
(export PATH="$docs_venv/bin:$PATH"; eval "$docs_command") >"$docs_venv/build.log" 2>&1 ||
  { tail -n 60 "$docs_venv/build.log"; exit 1; }
python3 -m pytest tests/docs -q -p no:cacheprovider --site docs/_build/html

# The README's main job, exactly as it is written there, in a fresh virtual
# environment of its own: the install and the quench must run from nothing.
main_venv="$(mktemp -d)"
trap 'rm -rf "$docs_venv" "$main_venv"' EXIT
python3 -m venv "$main_venv"
main_command="$(grep -m1 "^pip install '.\[plot\]' && python -m spinflux quench" README.md)"
(export PATH="$main_venv/bin:$PATH"; eval "$main_command") >"$main_venv/main.log" 2>&1 ||
  { tail -n 60 "$main_venv/main.log"; exit 1; }
grep -q "loschmidt_echo" "$main_venv/main.log" || { cat "$main_venv/main.log"; exit 1; }
echo "the README's main job ran in a fresh environment"
