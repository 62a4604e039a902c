#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# check-cancellable.sh BUILD
# Fails when an object file of a layer may be on a thread's stack when the
# thread is cancelled, but its source is not among those built as such
# (vorlix_cancellable_sources, cmake/cancellable.cmake): the address
# sanitizer would then report the unwound frames' stack red zones.
#
# The rule, on the objects of BUILD/layers.txt: an object may be unwound
# when it opens a cancellation point (it needs the constructor of
# vorlix::cancellation_point), or when it needs a function that an object
# which may be unwound defines. It errs on the safe side: a function needed
# is not always called, nor called while a point is open. Sources named but
# not found so are listed as a note.
set -euo pipefail
build=${1:?usage: check-cancellable.sh BUILD}
map=$build/layers.txt
[ -f "$map" ] || { echo "check-cancellable: $map is missing; configure $build first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorlix-cancellable.XXXXXX")
trap 'rm -rf "$work"' EXIT
tab=$'\t'

# Tab-separated tables: defined (object, symbol), undefined (object, symbol);
# objects and named (the sources built as cancellable), one a line.
: >"$work/defined"
: >"$work/undefined"
: >"$work/objects"
: >"$work/named"
while read -r key value; do
  case $key in
    object)
      [ -f "$value" ] || { echo "check-cancellable: $value is missing; build $build first" >&2; exit 2; }
      echo "$value" >>"$work/objects"
      nm --defined-only -g "$value" |
        awk -v object="$value" 'BEGIN { OFS = "\t" } $2 ~ /^[TDBRGS]$/ { print object, $3 }' >>"$work/defined"
      nm --undefined-only "$value" | awk -v object="$value" 'BEGIN { OFS = "\t" } { print object, $NF }' \
        >>"$work/undefined" ;;
    cancellable) echo "$value" >>"$work/named" ;;
  esac
done <"$map"

# The objects that may be unwound, to the fixed point; each with the
# symbol that brought it in.
awk -F '\t' -v defined_file="$work/defined" '
  FILENAME == defined_file { owner[$2] = $1; next }
  { needs[$1] = needs[$1] SUBSEP $2 }
  END {
    for (object in needs)
      if (needs[object] ~ "_ZN6vorlix18cancellation_pointC[12]Ev")
        why[object] = "opens a cancellation point"
    do {
      grew = 0
      for (object in needs) {
        if (object in why)
          continue
        n = split(substr(needs[object], 2), symbols, SUBSEP)
        for (i = 1; i <= n; i++)
          if ((symbols[i] in owner) && (owner[symbols[i]] in why)) {
            why[object] = "needs " symbols[i]
            grew = 1
            break
          }
      }
    } while (grew)
    for (object in why)
      print object "\t" why[object]
  }
' "$work/defined" "$work/undefined" | sort >"$work/unwound"
[ -s "$work/unwound" ] || { echo "check-cancellable: no object opens a cancellation point" >&2; exit 2; }

# An object is named when its path ends with a named source's path (CMake
# names an object after its source: <target>.dir/<source>.o).
awk -F '\t' -v named_file="$work/named" -v build="$build/" '
  FILENAME == named_file { named[$1] = 1; next }
  {
    object = $1; found = 0
    for (source in named)
      if (substr(object, length(object) - length(source) - 2) == "/" source ".o") {
        found = 1
        used[source] = 1
      }
    if (!found) {
      if (index(object, build) == 1)
        object = substr(object, length(build) + 1)
      printf "missing\t%s, which %s\n", object, $2
    }
  }
  END {
    for (source in named)
      if (!(source in used))
        printf "note\t%s\n", source
  }
' "$work/named" "$work/unwound" | c++filt >"$work/result"

echo "check-cancellable: $(wc -l <"$work/unwound") of $(wc -l <"$work/objects") objects may be unwound by a cancellation"
if grep -q '^note' "$work/result"; then
  echo "check-cancellable: named, but no cancellation unwinds it here: $(grep '^note' "$work/result" | cut -f2 | sort | tr '\n' ' ')"
fi
if grep -q '^missing' "$work/result"; then
  grep '^missing' "$work/result" | cut -f2 | sed 's/^/check-cancellable: not built as cancellable: /' >&2
  echo "check-cancellable: name these sources in vorlix_cancellable_sources of their layer" >&2
  exit 1
fi
echo "check-cancellable: every object a cancellation may unwind is built as such"
