#!/usr/bin/env bash
# Builds the Debian source and binary packages into build/deb/ from a clean
# copy of the tree (the files git tracks, as they are now; nothing of any
# build folder), runs lintian on all of them (an error or a warning fails)
# and checks the packages: their file lists, the maintainer scripts, and an
# upgrade that keeps the administrator's edits.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

out=$PWD/build/deb
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
source=$out/vorlix-authentication-$version
rm -rf "$out"
mkdir -p "$source"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$source"

echo "=== Debian packages"
(cd "$source" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc) >"$out/build.log" 2>&1 ||
  { tail -50 "$out/build.log"; echo "dpkg-buildpackage failed: $out/build.log" >&2; exit 1; }

# The .changes of a full build names the source package too.
changes=$(ls "$out"/vorlix-authentication_"$version"_*.changes)
lintian --fail-on error,warning --info --show-overrides "$changes" | tee "$out/lintian.log"
tests/package/check-contents.sh "$out" "$version"
