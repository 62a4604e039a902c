#!/usr/bin/env bash
# Builds the Debian packages into build/deb/ from a clean copy of the tree
# (the files git tracks, as they are now; nothing of any build folder), runs
# lintian on them (an error fails) and checks the packages' file lists.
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
(cd "$source" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 ||
  { tail -50 "$out/build.log"; echo "dpkg-buildpackage failed: $out/build.log" >&2; exit 1; }

changes=$(ls "$out"/vorlix-authentication_"$version"_*.changes)
lintian --fail-on error --info "$changes" | tee "$out/lintian.log"
tests/package/check-contents.sh "$out" "$version"
