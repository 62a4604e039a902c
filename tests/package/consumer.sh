#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# consumer.sh DEB-FOLDER VERSION
# A small Debian package of a program that calls the module's exported
# interface, made in a temporary folder and built against the -dev package
# as a distribution builds it: with the flags of `pkg-config --cflags --libs
# vorlix-authentication`, shared-library dependencies from the module's
# symbols file. The packages are unpacked into a sysroot, not installed:
# the machine stays as it is. The program must link the module without a
# run path, depend on the module package through the symbols file, pass
# lintian --pedantic with no error or warning, and run where the package
# puts the module (a mount namespace in which /usr/lib/<triplet> holds the
# sysroot's files too).
set -euo pipefail
debs=$1 version=$2
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlix-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "consumer check: $*" >&2; failed=1; }

sysroot=$work/sysroot
for package in libpam-vorlix-authentication libpam-vorlix-authentication-dev; do
  dpkg-deb -x "$debs/${package}_${version}_${arch}.deb" "$sysroot"
done
# The module package's control files, where dpkg-shlibdeps looks for the
# symbols file of a library it finds in a package tree.
dpkg-deb -e "$debs/libpam-vorlix-authentication_${version}_${arch}.deb" "$sysroot/DEBIAN"

source=$work/vorlix-consumer-1.0
mkdir -p "$source/debian/source"
cat >"$source/consumer.c" <<'C'
/* Prints the SM3 digest of its first argument. */
#include <stdio.h>
#include <string.h>

#include <vorlix/gm.h>

int main(int argc, char **argv)
{
    unsigned char digest[32];
    if (argc != 2 || sm3_hash((const unsigned char *)argv[1], strlen(argv[1]), digest) != 0)
        return 1;
    for (size_t i = 0; i < sizeof digest; ++i)
        printf("%02x", digest[i]);
    printf("\n");
    return 0;
}
C
cat >"$source/vorlix-consumer.1" <<'MAN'
.TH VORLIX-CONSUMER 1
.SH NAME
vorlix-consumer \- print the SM3 digest of a text
.SH SYNOPSIS
.B vorlix-consumer
.I text
.SH DESCRIPTION
Prints the SM3 digest of
.I text
in hexadecimal, through the helpers of pam_vorlix_authentication.
MAN
cat >"$source/debian/control" <<'CONTROL'
Source: vorlix-consumer
Section: utils
Priority: optional
Maintainer: The vorlix-authentication developers <maintainers@vorlix-authentication.org>
Build-Depends: debhelper-compat (= 13), pkg-config, libpam-vorlix-authentication-dev
Standards-Version: 4.6.2
Rules-Requires-Root: no

Package: vorlix-consumer
Architecture: any
Depends: ${misc:Depends}, ${shlibs:Depends}
Description: SM3 digests through the helpers of pam_vorlix_authentication
 A small program that calls the exported interface of the PAM module
 pam_vorlix_authentication, as any program built against its -dev package
 does.
CONTROL
cat >"$source/debian/rules" <<'RULES'
#!/usr/bin/make -f
export DEB_BUILD_MAINT_OPTIONS = hardening=+all

%:
	dh $@

override_dh_auto_build:
	$(CC) $(CPPFLAGS) $(CFLAGS) $(LDFLAGS) -o vorlix-consumer consumer.c \
		$$(pkg-config --cflags --libs vorlix-authentication)

override_dh_auto_install:
	install -D vorlix-consumer debian/vorlix-consumer/usr/bin/vorlix-consumer
	install -D -m 644 vorlix-consumer.1 debian/vorlix-consumer/usr/share/man/man1/vorlix-consumer.1

# The module package lies in the sysroot, not on the machine.
override_dh_shlibdeps:
	dh_shlibdeps -- -S$(VORLIX_SYSROOT)
RULES
chmod +x "$source/debian/rules"
echo '3.0 (native)' >"$source/debian/source/format"
cat >"$source/debian/copyright" <<'COPYRIGHT'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vorlix-consumer

Files: *
Copyright: 2026 The vorlix-authentication developers
License: LGPL-2.1+

License: LGPL-2.1+
 This program is free software; you can redistribute it and/or modify it
 under the terms of the GNU Lesser General Public License as published by
 the Free Software Foundation; either version 2.1 of the License, or (at
 your option) any later version.
 .
 On Debian systems, the complete text of the GNU Lesser General Public
 License version 2.1 can be found in "/usr/share/common-licenses/LGPL-2.1".
COPYRIGHT
cat >"$source/debian/changelog" <<'CHANGELOG'
vorlix-consumer (1.0) unstable; urgency=medium

  * A caller of the exported interface of pam_vorlix_authentication.

 -- The vorlix-authentication developers <maintainers@vorlix-authentication.org>  Thu, 31 Dec 2026 00:00:00 +0000
CHANGELOG

# -d: the build dependency on the -dev package is met by the sysroot.
(cd "$source" && env VORLIX_SYSROOT="$sysroot" PKG_CONFIG_SYSROOT_DIR="$sysroot" \
  PKG_CONFIG_PATH="$sysroot/usr/lib/$multiarch/pkgconfig" dpkg-buildpackage -us -uc -d) >"$work/build.log" 2>&1 ||
  { tail -30 "$work/build.log" >&2; echo "consumer check: the consumer package does not build" >&2; exit 1; }

deb=$work/vorlix-consumer_1.0_${arch}.deb
dpkg-deb -x "$deb" "$work/installed"
program=$work/installed/usr/bin/vorlix-consumer
readelf -d "$program" | grep -q 'NEEDED.*\[pam_vorlix_authentication.so\]' || fail "the program does not link the module"
readelf -d "$program" | grep -E 'RPATH|RUNPATH' >&2 && fail "the program has a run path"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *"libpam-vorlix-authentication (>= "* ]] ||
  fail "the program's package does not depend on the module package: $depends"

lintian --pedantic -I -E --fail-on none "$work/vorlix-consumer_1.0_${arch}.changes" >"$work/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian.log" >&2; then
  fail "lintian: errors or warnings on the consumer package"
fi

# The loader finds the module as the package puts it: through the link in
# /lib/<triplet> (on Debian 12 the same folder as /usr/lib/<triplet>).
digest=$(unshare --mount sh -c 'mount -t overlay overlay -o lowerdir="$1/lib/$2:/usr/lib/$2" "/usr/lib/$2" && exec "$3" abc' \
  sh "$sysroot" "$multiarch" "$program" 2>&1) || fail "the program does not run: $digest"
[ "$digest" = 66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0 ] ||
  fail "the program printed $digest, not the SM3 digest of abc"

exit "$failed"
