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
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$tree" -G Ninja "${launcher[@]}" "$@"
