#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# check-contents.sh DEB-FOLDER VERSION
# The Debian packages hold exactly the files of their lists
# (tests/package/*.list, @MULTIARCH@ for the multiarch triplet), the
# administrator's lists are conffiles under /etc where the module reads
# them, no file under /usr/share names the triplet, the maintainer scripts
# bring the profile into the common stacks on install and take it out on
# removal (after the check of the stacks), the exported interface is pinned
# by the symbols file and reached through a link beside the PAM folder, and
# the -dev package needs the module package of its own version.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
debs=$1 version=$2
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlix-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "package check: $*" >&2; failed=1; }

for package in libpam-vorlix-authentication libpam-vorlix-authentication-dev; do
  deb=$debs/${package}_${version}_${arch}.deb
  [ -f "$deb" ] || { fail "$deb was not built"; continue; }
  sed "s/@MULTIARCH@/$multiarch/g" "$here/$package.list" >"$work/$package.expected"
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort >"$work/$package.got"
  sort -o "$work/$package.expected" "$work/$package.expected"
  diff -u "$work/$package.expected" "$work/$package.got" >&2 || fail "$package: the file list differs (- expected, + built)"
done

module=$debs/libpam-vorlix-authentication_${version}_${arch}.deb
dpkg-deb -e "$module" "$work/control"
grep -qx $'\tpam-auth-update --root "$DPKG_ROOT" --package' "$work/control/postinst" ||
  fail "postinst does not run pam-auth-update --package"
grep -qx $'\tpam-auth-update --root "$DPKG_ROOT" --package --remove vorlix-authentication' "$work/control/prerm" ||
  fail "prerm does not remove the profile"
# The check comes first: a refused removal has changed nothing.
[ "$(grep -n -m1 'check_stacks 2>&1' "$work/control/prerm" | cut -d: -f1)" -lt \
  "$(grep -n -m1 'pam-auth-update --root' "$work/control/prerm" | cut -d: -f1)" ] ||
  fail "prerm changes the stacks before it checks them"
grep -q 'pam-auth-update' "$work/control/postinst" && grep -q 'abort-remove' "$work/control/postinst" &&
  fail "postinst turns the profile on again after a refused removal"
[ -f "$work/control/templates" ] && grep -q '^Template: libpam-vorlix-authentication/remove-anyway$' \
  "$work/control/templates" || fail "no debconf question for a removal anyway"
grep -q '^pam_vorlix_authentication.so libpam-vorlix-authentication #MINVER#$' "$work/control/symbols" ||
  fail "no symbols file for the exported interface"
grep -q 'purge' "$work/control/postrm" && grep -q -- '--remove vorlix-authentication' "$work/control/postrm" ||
  fail "postrm does not remove the profile on purge"
dpkg-deb -f "$module" Depends | grep -q 'libpam-runtime' || fail "the module package does not depend on libpam-runtime"
# Loaded on first use, so no shared-library dependency names it.
dpkg-deb -f "$module" Depends | grep -q 'libssl3' || fail "the module package does not depend on libssl3"

dpkg-deb -x "$module" "$work/root"
lists=(/etc/vorlix-authentication/allowlist /etc/vorlix-authentication/app-type-list)
[ "$(cat "$work/control/conffiles")" = "$(printf '%s\n' "${lists[@]}")" ] ||
  fail "the conffiles are not the two lists: $(cat "$work/control/conffiles")"
# The module reads the lists where they are conffiles, and nowhere else.
so=$work/root/lib/$multiarch/security/pam_vorlix_authentication.so
grep -qF /etc/vorlix-authentication "$so" || fail "the module does not read its lists in /etc/vorlix-authentication"
grep -qF /usr/share/vorlix-authentication "$so" && fail "the module still reads lists in /usr/share/vorlix-authentication"
[ "$(readlink "$work/root/lib/$multiarch/pam_vorlix_authentication.so")" = security/pam_vorlix_authentication.so ] ||
  fail "/lib/$multiarch/pam_vorlix_authentication.so is not the link to the module"
grep -rl -- "$multiarch" "$work/root/usr/share" && fail "files under /usr/share name the triplet $multiarch"
cmp -s "$work/root/usr/share/pam-configs/vorlix-authentication" "$here/../../config/pam-configs/vorlix-authentication" ||
  fail "the packaged profile is not config/pam-configs/vorlix-authentication"
readelf -d "$so" | grep -q -E 'RPATH|RUNPATH' && fail "the module has a run path"
readelf -lW "$so" | grep -q 'GNU_RELRO' || fail "the module is not linked with RELRO"

# The maintainer scripts as dpkg runs them on another root (DPKG_ROOT), with
# pam-auth-update and debconf working on that root: the profile goes into
# common-auth before pam_unix, its "end" a jump over pam_unix, and leaves it
# again on removal.
pam_root=$work/pam-root
"$here/scratch-root.sh" "$pam_root" "$work/bin"
mkdir -p "$pam_root/usr/share/pam-configs" "$pam_root/usr/sbin"
cp "$work/root/usr/share/pam-configs/vorlix-authentication" "$pam_root/usr/share/pam-configs/"
cp "$work/root/usr/sbin/vorlix-auth-check" "$pam_root/usr/sbin/"
maintainer_script() {
  env PATH="$work/bin:$PATH" DPKG_ROOT="$pam_root" DEBIAN_FRONTEND=noninteractive \
    sh "$work/control/$1" "${@:2}" >/dev/null
}
auth_modules() { sed -nE '/^auth[[:space:]]/ { s/^auth[[:space:]]+//; s/[[:space:]]+/ /g; s/ $//; p }' "$pam_root/etc/pam.d/common-auth"; }

maintainer_script postinst configure
installed=$(auth_modules)
expected=$'[success=2 ignore=ignore abort=ignore module_unknown=ignore default=die] pam_vorlix_authentication.so\n[success=1 default=ignore] pam_unix.so nullok try_first_pass\nrequisite pam_deny.so\nrequired pam_permit.so'
[ "$installed" = "$expected" ] || fail "common-auth after postinst:"$'\n'"$installed"
maintainer_script prerm remove
maintainer_script postrm purge
removed=$(auth_modules)
[ "$removed" = $'[success=1 default=ignore] pam_unix.so nullok\nrequisite pam_deny.so\nrequired pam_permit.so' ] ||
  fail "common-auth after prerm and postrm:"$'\n'"$removed"

dev=$debs/libpam-vorlix-authentication-dev_${version}_${arch}.deb
dpkg-deb -f "$dev" Depends | grep -q "libpam-vorlix-authentication (= $version)" ||
  fail "the -dev package does not need the module package of its version"

exit "$failed"
