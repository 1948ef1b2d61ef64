#!/usr/bin/env bash
# Installs what is missing, then configures a build tree with ccache when
# there is one. Usage: configure.sh <tree folder> [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$1
shift
bash "$root/scripts/setup.sh"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  # ccache caches a file built with a precompiled header only with these
  # checks relaxed: it cannot see the macros and time macros inside the
  # header, and the header is made just before the files that use it.
  cached="$(command -v env);CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;ccache"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$cached" -DCMAKE_CXX_COMPILER_LAUNCHER="$cached")
fi
cmake -S "$root" -B "$tree" -G Ninja "${launcher[@]}" "$@"
