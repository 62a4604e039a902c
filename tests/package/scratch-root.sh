#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# scratch-root.sh ROOT BIN
# A root for maintainer scripts and dpkg --root to work on, never the
# machine's own configuration: a dpkg database, pam_unix's profile and the
# common stacks pam-auth-update writes from it (as libpam-runtime's first
# install does), and debconf's configuration, which debconf reads under
# DPKG_ROOT. BIN gets a pam-auth-update that works on ROOT whatever root
# it is given, so that a script that forgets DPKG_ROOT still cannot touch
# /etc/pam.d, and apt and apt-get that install into ROOT with their own
# state, caches and logs. The packages the module package depends on are
# recorded as installed (with the machine's versions, as stand-ins without
# files), so that apt and dpkg install it as on a real system.
set -euo pipefail
root=$1 bin=$2
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/pam" "$root/var/cache/debconf" \
  "$root/etc/pam.d" "$root/usr/share/pam-configs" "$bin"
touch "$root/var/lib/dpkg/status"
cp /usr/share/pam-configs/unix "$root/usr/share/pam-configs/"
cat >"$root/etc/debconf.conf" <<'CONF'
Config: configdb
Templates: templatedb

Name: configdb
Driver: File
Filename: /var/cache/debconf/config.dat

Name: templatedb
Driver: File
Mode: 644
Filename: /var/cache/debconf/templates.dat
CONF
cat >"$bin/pam-auth-update" <<SHIM
#!/bin/sh
skip=
for arg; do
  shift
  if [ -n "\$skip" ]; then skip=; continue; fi
  if [ "\$arg" = --root ]; then skip=1; continue; fi
  set -- "\$@" "\$arg"
done
DPKG_ROOT="$root" exec /usr/sbin/pam-auth-update --root "$root" "\$@"
SHIM
chmod +x "$bin/pam-auth-update"

for package in libc6 libgcc-s1 libjson-c5 libpam0g libpam-runtime libssl3 libstdc++6 libsystemd0 debconf; do
  dpkg-query -W -f='Package: ${Package}\nStatus: install ok installed\nMaintainer: stand-in\nArchitecture: ${Architecture}\nMulti-Arch: ${Multi-Arch}\nVersion: ${Version}\nProvides: ${Provides}\nDescription: a stand-in of the machine'"'"'s package\n\n' "$package"
  : >"$root/var/lib/dpkg/info/$(dpkg-query -W -f='${binary:Package}' "$package").list"
done | sed '/^Provides: $/d; /^Multi-Arch: $/d' >>"$root/var/lib/dpkg/status"
apt=$root/../apt
mkdir -p "$apt/etc/apt.conf.d" "$apt/etc/preferences.d" "$apt/etc/sources.list.d" "$apt/cache/archives/partial" \
  "$apt/lists/partial" "$apt/log"
: >"$apt/etc/sources.list"
for tool in apt apt-get; do
  cat >"$bin/$tool" <<SHIM
#!/bin/sh
exec /usr/bin/$tool -o Dir::Etc="$apt/etc" -o Dir::Etc::sourcelist="$apt/etc/sources.list" \\
  -o Dir::Etc::sourceparts="$apt/etc/sources.list.d" -o Dir::Etc::parts="$apt/etc/apt.conf.d" \\
  -o Dir::Etc::preferencesparts="$apt/etc/preferences.d" -o Dir::State="$apt" -o Dir::State::lists="$apt/lists" \\
  -o Dir::State::status="$root/var/lib/dpkg/status" -o Dir::Cache="$apt/cache" -o Dir::Log="$apt/log" \\
  -o DPkg::Options::=--root="$root" -o DPkg::Options::=--admindir="$root/var/lib/dpkg" \\
  -o DPkg::Options::=--force-script-chrootless -o DPkg::Use-Pty=0 -o APT::Sandbox::User=root "\$@"
SHIM
  chmod +x "$bin/$tool"
done
# --force: the root has no earlier configuration to compare with.
DEBIAN_FRONTEND=noninteractive "$bin/pam-auth-update" --package --force
