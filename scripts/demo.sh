#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# A real authentication on this terminal, against the project's test daemon
# on a private system bus: installs what is missing, builds, runs pamtester
# on a stack with the module, and leaves nothing running afterwards.
#
#   scripts/demo.sh            password (try a wrong one too)
#   scripts/demo.sh locked     the password is locked
#   scripts/demo.sh mfa        fingerprint, then password
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIX_BUILD_TESTS=ON >/dev/null
cmake --build build/demo -j "$(nproc)" --target vorlix-demo vorlix-test-daemon pam_vorlix_authentication_test \
  vorlix_logcapture >/dev/null
exec build/demo/tests/demo/vorlix-demo "${1:-password}"
