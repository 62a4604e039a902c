#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# install_test.sh BUILD SOURCE CC SANITIZE-FLAGS PKGCONFIG-DIR FILE...
# Installs BUILD into a DESTDIR of its own, checks that every FILE is there,
# then builds the example caller against the installed tree through the
# pkg-config file and runs it far enough to show it loads the module.
set -euo pipefail
build=$1 source=$2 cc=$3 sanitize=$4 pcdir=$5
shift 5
destdir=$(mktemp -d "${TMPDIR:-/tmp}/vorlix-install.XXXXXX")
trap 'rm -rf "$destdir"' EXIT

DESTDIR=$destdir cmake --install "$build" >/dev/null

missing=0
for file in "$@"; do
  if [ ! -f "$destdir$file" ]; then
    echo "not installed: $file" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] || exit 1

# The installed tree, not the build's: the sysroot puts the DESTDIR in front
# of the file's include and module folders.
export PKG_CONFIG_SYSROOT_DIR=$destdir
export PKG_CONFIG_PATH=$destdir$pcdir
read -r -a flags <<<"$(pkg-config --cflags --libs vorlix-authentication)"
case " ${flags[*]} " in
  *" -I$destdir/"*) ;;
  *) echo "the include folder is not the installed one: ${flags[*]}" >&2; exit 1 ;;
esac
# With the sysroot set, pkg-config gives the folder in the installed tree.
libdir=$(pkg-config --variable=libdir vorlix-authentication)
# The example calls libpam, sd-bus and the crypto library itself, so it links them
# itself: the module's file names them only privately.
read -r -a own <<<"$(pkg-config --libs pam libsystemd libcrypto)"
# shellcheck disable=SC2086 # the sanitizer flags are words
"$cc" -std=c11 -Wall -Wextra -Werror $sanitize -o "$destdir/keyx-example" "$source/examples/keyx_token.c" "${flags[@]}" \
  "${own[@]}"

readelf -d "$destdir/keyx-example" | grep -q 'NEEDED.*\[pam_vorlix_authentication.so\]' ||
  { echo "the example does not link the module" >&2; exit 1; }
if readelf -d "$destdir/keyx-example" | grep -E 'RPATH|RUNPATH' >&2; then
  echo "the example has a run path" >&2
  exit 1
fi

# Without arguments it prints its usage: that far it has loaded the module
# through its link in the installed library folder and resolved its symbols.
set +e
output=$(env LD_LIBRARY_PATH="$libdir" ASAN_OPTIONS=detect_leaks=0 "$destdir/keyx-example" 2>&1)
status=$?
set -e
if [ "$status" -ne 2 ] || [[ "$output" != *usage:* ]]; then
  echo "the example did not start: status $status: $output" >&2
  exit 1
fi
