#!/usr/bin/env bash
# Installs what is missing, builds the release tree in build/release and runs
# the main job on the built-in demo title.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/configure.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2" -DCMAKE_CXX_FLAGS_RELEASE="-O2" -DORVANE_TESTS=OFF -DORVANE_REQUIRE_GUEST=ON
cmake --build "$root/build/release" -j"$(nproc)"
"$root/build/release/bin/fennix" --help
