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
set -euo pipefail
build=${1:?usage: check-layers.sh BUILD}
map=$build/layers.txt
[ -f "$map" ] || { echo "check-layers: $map is missing; configure $build first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorlix-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
tab=$'\t'

# Tab-separated tables: objects (layer, object), below (layer, lower layer),
# defined (layer, symbol), undefined (layer, object, symbol).
: >"$work/objects"
: >"$work/below"
: >"$work/defined"
: >"$work/undefined"
layer=""
while read -r key value; do
  case $key in
    layer) layer=$value ;;
    below) echo "$layer$tab$value" >>"$work/below" ;;
    object)
      [ -f "$value" ] || { echo "check-layers: $value is missing; build $build first" >&2; exit 2; }
      echo "$layer$tab$value" >>"$work/objects" ;;
  esac
done <"$map"
[ -s "$work/objects" ] || { echo "check-layers: $map names no object" >&2; exit 2; }

while IFS=$tab read -r layer object; do
  nm --defined-only -g "$object" |
    awk -v layer="$layer" 'BEGIN { OFS = "\t" } $2 ~ /^[TDBRGS]$/ { print layer, $3 }' >>"$work/defined"
  nm --undefined-only "$object" |
    awk -v layer="$layer" -v object="$object" 'BEGIN { OFS = "\t" } { print layer, object, $NF }' \
      >>"$work/undefined"
done <"$work/objects"

# Every undefined symbol that another layer defines, unless that layer is
# one the object's layer may use.
awk -F '\t' -v build="$build/" -v below_file="$work/below" -v defined_file="$work/defined" '
  FILENAME == below_file { below[$1 SUBSEP $2] = 1; next }
  FILENAME == defined_file { owner[$2] = $1; next }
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
if [ -s "$work/climbs" ]; then
  sed 's/^/check-layers: /' "$work/climbs" >&2
  echo "check-layers: $(wc -l <"$work/climbs") undefined symbols of a layer above or beside the object's" >&2
  exit 1
fi
echo "check-layers: no object needs a symbol of a layer above or beside its own"
