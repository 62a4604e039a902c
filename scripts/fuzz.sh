#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them, several at a time.
#
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS] [TARGET...]
#       runs each target for SECONDS (default 600), JOBS at a time (default
#       6), at low priority; new inputs go to build/fuzz/corpus/TARGET and
#       are kept between runs, findings to build/fuzz/artifacts/TARGET.
#   scripts/fuzz.sh --ci [-t SECONDS] [-j JOBS]
#       the CI step: each target over a fresh copy of its seeds and its
#       regression inputs, then SECONDS (default 20) of fuzzing; fails on
#       any finding.
#
# Every target runs without a controlling terminal (setsid): a pass-phrase
# prompt of the crypto library must fail, not wait for someone to type.
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
seconds=""
jobs=6
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --ci) ci=1 ;;
    -t) seconds=$2; shift ;;
    -j) jobs=$2; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[ -n "$seconds" ] || seconds=$((ci ? 20 : 600))

build=build/fuzz
mkdir -p build
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (scripts/install-deps.sh installs it); no fuzz target can be built" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DVORLIX_FUZZ=ON -DVORLIX_BUILD_TESTS=OFF -DVORLIX_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
if [ ! -f "$build/fuzz/targets.txt" ]; then
  grep "Fuzz targets" "$build.configure.log" >&2 || true
  echo "fuzz: the targets were not configured" >&2
  exit 1
fi
cmake --build "$build" -j "$(nproc)" >/dev/null
IFS=';' read -r -a all_targets <"$build/fuzz/targets.txt"
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

# Inputs of faults whose fix has not reached this tree yet: listed in
# fuzz/regression/awaiting-fix (TARGET or TARGET/INPUT, one a line), they
# are kept but not run.
awaiting() {
  local entry=$1
  [ -f fuzz/regression/awaiting-fix ] && grep -qxF "$entry" fuzz/regression/awaiting-fix
}

# What each target needs besides its corpus. The crypto library's caches
# (pem, encrypt_key) and setenv, which keeps every value it was given
# (user_locale), make almost every input look like a leak to libFuzzer's
# per-input check, which then scans the heap each time; those targets leave
# the leak check to the end of the run.
flags_for() {
  local flags=(-timeout=10 -rss_limit_mb=4096 -print_final_stats=1)
  case $1 in
    verify_msg|limits|app_kind|status) flags+=(-dict=fuzz/dict/json.dict) ;;
    pem|encrypt_key) flags+=(-dict=fuzz/dict/pem.dict) ;;
    catalogue) flags+=(-dict=fuzz/dict/catalogue.dict) ;;
  esac
  case $1 in
    pem|encrypt_key|user_locale) flags+=(-detect_leaks=0) ;;
  esac
  printf '%s\n' "${flags[@]}"
}

run_target() {
  local target=$1 corpus
  local log=$build/logs/$target.log artifacts=$build/artifacts/$target/
  mkdir -p "$build/logs" "$artifacts"
  if [ $ci -eq 1 ]; then
    corpus=$(mktemp -d "$build/ci-corpus.$target.XXXXXX")
    local regression=$corpus.regression
    mkdir -p "$regression"
    for input in fuzz/regression/"$target"/*; do
      [ -f "$input" ] || continue
      awaiting "$target/$(basename "$input")" || cp "$input" "$regression/"
    done
  else
    corpus=$build/corpus/$target
    mkdir -p "$corpus"
  fi
  local dirs=("$corpus" "fuzz/corpus/$target")
  [ $ci -eq 1 ] && dirs+=("$corpus.regression")
  [ $ci -eq 0 ] && [ -d "fuzz/regression/$target" ] && dirs+=("fuzz/regression/$target")
  local status=0
  mapfile -t flags < <(flags_for "$target")
  nice -n 10 setsid -w "$build/fuzz/bin/$target" "${flags[@]}" -max_total_time="$seconds" \
    -artifact_prefix="$artifacts" "${dirs[@]}" </dev/null >"$log" 2>&1 || status=$?
  [ $ci -eq 1 ] && rm -rf "$corpus" "$corpus.regression"
  return $status
}

# One line per target: executions, coverage, features, corpus, verdict.
summary() {
  local target=$1 status=$2 log=$build/logs/$1.log
  local execs last
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 | sed -E 's/^#[0-9]+[[:space:]]+[A-Z]+[[:space:]]+//' || true)
  local cov ft corp
  cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(sed -nE 's/.*corp: ([0-9]+\/[0-9A-Za-z]+).*/\1/p' <<<"$last")
  local verdict=ok
  [ "$status" -eq 0 ] || verdict="FINDING (see $log, $build/artifacts/$target/)"
  printf '%-14s %12s %7s %7s %12s  %s\n' "$target" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$verdict"
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time$([ $ci -eq 1 ] && echo ', CI mode')"
declare -A pid_of status_of
running=0
for target in "${targets[@]}"; do
  if [ $ci -eq 1 ] && awaiting "$target"; then
    echo "fuzz: $target skipped: its properties wait for a fix (fuzz/regression/awaiting-fix)"
    status_of[$target]=skipped
    continue
  fi
  if [ $running -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  pid_of[$target]=$!
  running=$((running + 1))
done

failed=0
printf '%-14s %12s %7s %7s %12s  %s\n' target executions cov ft corpus result
for target in "${targets[@]}"; do
  [ "${status_of[$target]:-}" = skipped ] && continue
  status=0
  wait "${pid_of[$target]}" || status=$?
  summary "$target" "$status"
  if [ "$status" -ne 0 ]; then
    failed=1
    grep -E 'broken property|ERROR: |runtime error|SUMMARY' "$build/logs/$target.log" | head -5 | sed 's/^/    /'
    for artifact in "$build/artifacts/$target"/*; do
      [ -f "$artifact" ] && echo "    reproduce: setsid -w $build/fuzz/bin/$target $artifact"
    done
  fi
done
exit $failed
