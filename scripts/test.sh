#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the project and runs the whole test suite: a normal build, then one
# with AddressSanitizer and UndefinedBehaviorSanitizer, then the threaded
# flows under ThreadSanitizer (the objects of each checked against the
# layers and for cancellation: scripts/check-layers.sh), then the Debian
# packages (scripts/build-deb.sh: lintian and their contents), then a short
# run of every fuzz target over its seeds and the inputs of every fault
# found (scripts/fuzz.sh --ci).
# Installs the Debian packages it needs first.
#
#   scripts/test.sh            all builds
#   scripts/test.sh release    one of: release, asan, tsan, package, fuzz
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
run_build() {
  local name=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  echo "=== $name build"
  cmake -S . -B "build/$name" -DVORLIX_WERROR=ON -DVORLIX_BUILD_TESTS=ON "$@"
  cmake --build "build/$name" -j "$jobs"
  ctest --test-dir "build/$name" -j "$((jobs * 2))" --output-on-failure --no-tests=error "${ctest_args[@]}"
  # No object of a layer needs a symbol of a layer above or beside it, and
  # every object a cancellation may unwind is built as such.
  scripts/check-layers.sh "build/$name"
}

builds=("${@:-release asan tsan package fuzz}")
for build in ${builds[*]}; do
  case $build in
    # Distributions bring their own _FORTIFY_SOURCE; the highest level must build.
    release) run_build release -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS=-D_FORTIFY_SOURCE=3 -DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=3 ;;
    asan) run_build asan -- -DCMAKE_BUILD_TYPE=Debug -DVORLIX_SANITIZE=address,undefined ;;
    tsan) run_build tsan -L threads -- -DCMAKE_BUILD_TYPE=Debug -DVORLIX_SANITIZE=thread ;;
    package) scripts/build-deb.sh ;;
    fuzz) echo "=== fuzz targets, short run"; scripts/fuzz.sh --ci ;;
    *) echo "unknown build: $build" >&2; exit 2 ;;
  esac
done
