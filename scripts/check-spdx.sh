#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# check-spdx.sh [SOURCE-FOLDER]
# Every source file of the tree names the project's licence in its first
# five lines: "SPDX-License-Identifier: LGPL-2.1-or-later" (after a #! line
# or an XML declaration). Source files are the C and C++ sources and
# headers, the CMake files, the shell scripts (by name or by their #! line,
# debian/rules and the maintainer scripts among them), the .in templates and
# the man pages' DocBook sources. Data is not: the lists, JSON and D-Bus
# interface files, the fuzz seeds and findings, the catalogues (debconf's
# debian/po among them) and Debian's control files. Exit status 1 names
# the files without the line.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
line='SPDX-License-Identifier: LGPL-2.1-or-later'

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files)
else
  mapfile -t files < <(find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||' | sort)
fi

is_source() {
  case $1 in
    fuzz/corpus/* | fuzz/regression/* | po/* | debian/po/*) return 1 ;;
    *.c | *.cpp | *.h | *.hpp | CMakeLists.txt | */CMakeLists.txt | *.cmake | *.sh | *.in | man/*.xml) return 0 ;;
  esac
  # Scripts without a telling name: shell and make by their #! line.
  [ -f "$1" ] && head -c 64 "$1" | head -n 1 | grep -qE '^#!.*(/sh|bash|make -f)'
}

missing=0
for file in "${files[@]}"; do
  is_source "$file" || continue
  if ! head -n 5 "$file" | grep -qF "$line"; then
    echo "no \"$line\" in the first lines of $file" >&2
    missing=$((missing + 1))
  fi
done
if [ "$missing" -gt 0 ]; then
  echo "check-spdx: $missing source files do not name the licence" >&2
  exit 1
fi
