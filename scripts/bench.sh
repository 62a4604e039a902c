#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the release build and prints the benchmark's figures: the module
# against the floor client (tests/bench/client_bench.cpp), the token's
# hand-over and the CPU at an open prompt (attempt_bench), and what 1,000
# attempts in one process leave behind. Figures of one run on a noisy
# machine: compare the ratios, and run it twice.
#
#   scripts/bench.sh [client_bench options: --module PATH --runs N --processes N --attempts N --loads N]
#
# A build against a kept one, paired in one session against the same floor:
#
#   scripts/bench.sh --keep DIR
#       keeps this build's test copy of the module and both floors in DIR
#       (run it on the commit to compare against, e.g. main);
#   scripts/bench.sh --before DIR [--rounds N] [client_bench options]
#       runs client_bench N times (default 6) for the kept module and for
#       this build's in turn, which goes first alternating, all against the
#       floors kept in DIR, and prints each figure's ratio to the floor for
#       both (median and range of the rounds) and after/before by round.
#       Every run's full output stays in build/release/bench/.
set -euo pipefail
cd "$(dirname "$0")/.."

keep="" before="" rounds=6
args=()
while (($#)); do
  case $1 in
    --keep) keep=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

scripts/install-deps.sh
jobs=$(nproc)
((jobs > 8)) && jobs=8
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_WERROR=ON -DVORLIX_BUILD_TESTS=ON >/dev/null
cmake --build build/release -j "$jobs" >/dev/null

bench=build/release/tests/bench
module=build/release/tests/module/pam_vorlix_authentication.so

if [[ -n $keep ]]; then
  mkdir -p "$keep"
  cp "$module" "$bench/floor_module.so" "$bench/floor_module_kept.so" "$keep/"
  git rev-parse HEAD >"$keep/COMMIT"
  echo "kept $(cat "$keep/COMMIT") in $keep"
  exit 0
fi

if [[ -z $before ]]; then
  "$bench/client_bench" "${args[@]}"
  echo
  "$bench/attempt_bench" 200 3
  build/release/tests/attempt/attempt_client_test --gtest_filter=Client.AThousandAttemptsInOneProcess | grep '^after'
  exit 0
fi

for file in pam_vorlix_authentication.so floor_module.so floor_module_kept.so; do
  [[ -f $before/$file ]] || { echo "$before/$file: missing (make it with --keep)" >&2; exit 2; }
done
out=build/release/bench/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
floors=(--floor "$before/floor_module.so" --floor-kept "$before/floor_module_kept.so")
for ((round = 1; round <= rounds; ++round)); do
  order=(before after)
  ((round % 2 == 0)) && order=(after before)
  for kind in "${order[@]}"; do
    subject=$module
    [[ $kind == before ]] && subject=$before/pam_vorlix_authentication.so
    "$bench/client_bench" --module "$subject" "${floors[@]}" "${args[@]}" >"$out/$kind-$round.txt"
  done
done

echo "before: $before ($(cat "$before/COMMIT" 2>/dev/null || echo "commit unknown"))"
echo "after:  this tree ($(git rev-parse --short HEAD)$(git diff --quiet HEAD || echo ", with changes"))"
echo "floor:  $before/floor_module.so; $rounds rounds; every run in $out"
echo "(after/before: the paired rounds' ratios; for the milliseconds, after minus before)"
for kind in before after; do
  echo
  echo "== $kind, its first round"
  sed -n '/^messages sent/,/^  floor /p; /the daemon.s view/,/^  floor /p' "$out/$kind-1.txt"
done
echo
# Each figure's ratio to the floor, by round: the median and the range of
# the rounds, and the paired after/before ratios.
for ((round = 1; round <= rounds; ++round)); do
  for kind in before after; do
    awk -v kind="$kind" -v round="$round" '
      / ratio [0-9.]+ \(quartiles/ {
        label = substr($0, 1, index($0, " module ") - 1)
        sub(/^ +/, "", label); sub(/ +$/, "", label)
        for (i = 1; i < NF; ++i) if ($i == "ratio") print kind "\t" round "\t" label "\t" $(i + 1)
      }
      /loading the module takes/ {
        for (i = 1; i < NF; ++i) if ($i == "takes") print kind "\t" round "\tloading takes more than the floor, ms\t" $(i + 1)
      }' "$out/$kind-$round.txt"
  done
done | awk -F'\t' '
  function sorted(list, n, a,   i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n
  }
  function summary(list,   a, n, median) {
    n = sorted(list, 0, a)
    median = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    return sprintf("%.3f (%.3f to %.3f)", median, a[1], a[n])
  }
  !($3 in seen) { seen[$3] = 1; labels[++count] = $3 }
  { value[$1, $2, $3] = $4; rounds = $2 > rounds ? $2 : rounds }
  END {
    printf "%-42s %-24s %-24s %s\n", "x the floor, median (range) of the rounds", "before", "after", "after/before"
    for (l = 1; l <= count; ++l) {
      b = a = r = ""
      for (i = 1; i <= rounds; ++i) {
        if (!(("before", i, labels[l]) in value) || !(("after", i, labels[l]) in value)) continue
        b = b " " value["before", i, labels[l]]; a = a " " value["after", i, labels[l]]
        # Milliseconds are paired as a difference, ratios as a ratio.
        if (labels[l] ~ /ms$/) r = r " " value["after", i, labels[l]] - value["before", i, labels[l]]
        else r = r " " value["after", i, labels[l]] / value["before", i, labels[l]]
      }
      printf "%-42s %-24s %-24s %s%s\n", labels[l], summary(b), summary(a), summary(r), labels[l] ~ /ms$/ ? " ms" : ""
    }
  }'
