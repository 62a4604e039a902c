#!/usr/bin/env bash
# scratch-root.sh ROOT BIN
# A root for maintainer scripts and dpkg --root to work on, never the
# machine's own configuration: a dpkg database, pam_unix's profile and the
# common stacks pam-auth-update writes from it (as libpam-runtime's first
# install does), and debconf's configuration, which debconf reads under
# DPKG_ROOT. BIN gets a pam-auth-update that works on ROOT whatever root
# it is given, so that a script that forgets DPKG_ROOT still cannot touch
# /etc/pam.d.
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
# --force: the root has no earlier configuration to compare with.
DEBIAN_FRONTEND=noninteractive "$bin/pam-auth-update" --package --force
