#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian 12 packages that building, testing and the demo need.
# Safe to run again: apt-get is only called when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpam0g-dev libsystemd-dev libjson-c-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon dbus-bin dbus-system-bus-common pamtester libpam-wrapper libnss-wrapper
  libexpat1-dev openssl util-linux procps valgrind gdb
  gettext locales xsltproc docbook-xsl docbook-xml libxml2-utils groff-base
  debhelper dpkg-dev lintian git
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
