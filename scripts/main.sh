#!/usr/bin/env bash
# Installs what is missing, builds the release tree in build/release and runs
# the main job on the built-in demo title.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2" -DCMAKE_CXX_FLAGS_RELEASE="-O2" -DORVANE_TESTS=OFF "${launcher[@]}"
cmake --build "$root/build/release" -j"$(nproc)"
"$root/build/release/bin/fennix" --help
