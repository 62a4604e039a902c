#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian source and binary packages into build/deb/ from a clean
# copy of the tree (the files git tracks, as they are now; nothing of any
# build folder), runs lintian on all of them (an error or a warning fails)
# and checks the packages: their file lists, the maintainer scripts, and,
# as root, the administrator's routine on a scratch root.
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

# The .changes of a full build names the source package too. The overridden
# tags are shown with their reasons; lintian's own exit status would count
# them as errors once they are shown.
changes=$(ls "$out"/vorlix-authentication_"$version"_*.changes)
lintian --pedantic -I -E --fail-on none --show-overrides "$changes" | tee "$out/lintian.log"
if grep -qE '^[EW]: ' "$out/lintian.log"; then
  echo "lintian: errors or warnings (above)" >&2
  exit 1
fi
tests/package/check-contents.sh "$out" "$version"

# The administrator's routine on the packages just built, with dpkg and apt
# on a scratch root: upgrades keep the edits of both lists and the list in
# effect, the module reads them, a removal never leaves a line that locks
# anyone out, and a consumer of the -dev package builds and passes lintian.
# dpkg --root on a root of its own, the mount namespaces in which the
# packaged module reads the scratch root's lists, and the consumer's
# package build all need root.
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/build-deb.sh: the packages in $out are built and pass lintian; the routine tests on a scratch" >&2
  echo "  root (dpkg --root, mount namespaces) need root and did not run: run scripts/build-deb.sh as root" >&2
  exit 1
fi
echo "=== install, edit, upgrade and remove the packages"
tests_build=build/package-tests
cmake -S . -B "$tests_build" -DVORLIX_WERROR=ON -DVORLIX_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLIX_DEB_DIR="$out" -DVORLIX_DEB_VERSION="$version" >"$out/tests-configure.log"
cmake --build "$tests_build" -j "$(nproc)" --target package_routine_test vorlix-test-daemon >"$out/tests-build.log" ||
  { tail -50 "$out/tests-build.log"; exit 1; }
ctest --test-dir "$tests_build" -L package --output-on-failure --no-tests=error
