#!/usr/bin/env bash
# Builds the release build and prints the benchmark's figures: the module
# against the floor client (tests/bench/client_bench.cpp), the token's
# hand-over and the CPU at an open prompt (attempt_bench), and what 1,000
# attempts in one process leave behind. Figures of one run on a noisy
# machine: compare the ratios, and run it twice.
#
#   scripts/bench.sh [client_bench options: --module PATH --runs N --processes N --attempts N --loads N]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
((jobs > 8)) && jobs=8
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_WERROR=ON -DVORLIX_BUILD_TESTS=ON >/dev/null
cmake --build build/release -j "$jobs" >/dev/null

bench=build/release/tests/bench
"$bench/client_bench" "$@"
echo
"$bench/attempt_bench" 200 3
build/release/tests/attempt/attempt_client_test --gtest_filter=Client.AThousandAttemptsInOneProcess | grep '^after'
