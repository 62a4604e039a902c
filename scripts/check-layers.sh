#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# check-layers.sh BUILD
# Fails when an object file of a layer needs a symbol that a layer above it,
# or beside it, defines: a call that climbs the layers, whatever header let
# it compile. BUILD/layers.txt (written by the build, see vorlix_layer and
# vorlix_layer_map in cmake/) names each layer's object files and the layers
# it may use: those it links, and theirs. A symbol is a layer's when one of
# its objects holds a strong global definition of it; the weak copies of
# inline functions and templates, which every user of a header holds, are
# no layer's.
#
# It also fails when an object may be on a thread's stack when the thread
# is cancelled but its source is not among those built as such
# (vorlix_cancellable_sources, cmake/cancellable.cmake; the map's
# "cancellable" lines): the address sanitizer would then report the unwound
# frames' stack red zones. An object may be unwound when it opens a
# cancellation point (it needs the constructor of vorlix::cancellation_point)
# or needs a function that an object which may be unwound defines. This errs
# on the safe side: a function needed is not always called, nor called
# while a point is open.
set -euo pipefail
build=${1:?usage: check-layers.sh BUILD}
map=$build/layers.txt
[ -f "$map" ] || { echo "check-layers: $map is missing; configure $build first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorlix-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
tab=$'\t'

# Tab-separated tables: objects (layer, object), below (layer, lower layer),
# defined (layer, object, symbol), undefined (layer, object, symbol); and
# named, the sources built as cancellable.
: >"$work/objects"
: >"$work/below"
: >"$work/defined"
: >"$work/undefined"
: >"$work/named"
layer=""
while read -r key value; do
  case $key in
    layer) layer=$value ;;
    below) echo "$layer$tab$value" >>"$work/below" ;;
    object)
      [ -f "$value" ] || { echo "check-layers: $value is missing; build $build first" >&2; exit 2; }
      echo "$layer$tab$value" >>"$work/objects" ;;
    cancellable) echo "$value" >>"$work/named" ;;
  esac
done <"$map"
[ -s "$work/objects" ] || { echo "check-layers: $map names no object" >&2; exit 2; }

while IFS=$tab read -r layer object; do
  nm --defined-only -g "$object" |
    awk -v layer="$layer" -v object="$object" 'BEGIN { OFS = "\t" } $2 ~ /^[TDBRGS]$/ { print layer, object, $3 }' \
      >>"$work/defined"
  nm --undefined-only "$object" |
    awk -v layer="$layer" -v object="$object" 'BEGIN { OFS = "\t" } { print layer, object, $NF }' \
      >>"$work/undefined"
done <"$work/objects"

# Every undefined symbol that another layer defines, unless that layer is
# one the object's layer may use.
awk -F '\t' -v build="$build/" -v below_file="$work/below" -v defined_file="$work/defined" '
  FILENAME == below_file { below[$1 SUBSEP $2] = 1; next }
  FILENAME == defined_file { owner[$3] = $1; next }
  {
    layer = $1; object = $2; symbol = $3
    if (!(symbol in owner) || owner[symbol] == layer || ((layer SUBSEP owner[symbol]) in below))
      next
    if (index(object, build) == 1)
      object = substr(object, length(build) + 1)
    printf "%s (%s) uses %s of %s\n", object, layer, symbol, owner[symbol]
  }
' "$work/below" "$work/defined" "$work/undefined" | c++filt >"$work/climbs"

while IFS=$tab read -r layer; do
  objects=$(awk -F '\t' -v l="$layer" '$1 == l' "$work/objects" | wc -l)
  symbols=$(awk -F '\t' -v l="$layer" '$1 == l { print $3 }' "$work/undefined" | sort -u | wc -l)
  uses=$(awk -F '\t' -v l="$layer" '$1 == l { printf " %s", $2 }' "$work/below")
  echo "check-layers: $layer: $objects objects, $symbols undefined symbols; may use:${uses:- nothing}"
done < <(cut -f1 "$work/objects" | uniq)
# The objects that may be unwound, to the fixed point, each with what
# brought it in; then those whose source is not named (CMake names an
# object after its source: <target>.dir/<source>.o).
awk -F '\t' -v defined_file="$work/defined" '
  FILENAME == defined_file { owner[$3] = $2; next }
  { needs[$2] = needs[$2] SUBSEP $3 }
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
[ -s "$work/unwound" ] || { echo "check-layers: no object opens a cancellation point" >&2; exit 2; }
awk -F '\t' -v named_file="$work/named" -v build="$build/" '
  FILENAME == named_file { named[$1] = 1; next }
  {
    object = $1; found = 0
    for (source in named)
      if (substr(object, length(object) - length(source) - 2) == "/" source ".o")
        found = 1
    if (found)
      next
    if (index(object, build) == 1)
      object = substr(object, length(build) + 1)
    printf "%s, which %s, is not built as cancellable\n", object, $2
  }
' "$work/named" "$work/unwound" | c++filt >"$work/unnamed"
echo "check-layers: $(wc -l <"$work/unwound") objects may be unwound by a cancellation"

failed=0
if [ -s "$work/climbs" ]; then
  sed 's/^/check-layers: /' "$work/climbs" >&2
  echo "check-layers: $(wc -l <"$work/climbs") undefined symbols of a layer above or beside the object's" >&2
  failed=1
else
  echo "check-layers: no object needs a symbol of a layer above or beside its own"
fi
if [ -s "$work/unnamed" ]; then
  sed 's/^/check-layers: /' "$work/unnamed" >&2
  echo "check-layers: name these sources in their layer's vorlix_cancellable_sources" >&2
  failed=1
else
  echo "check-layers: every object a cancellation may unwind is built as such"
fi
exit $failed
