#!/usr/bin/env bash
# Installs what is missing, builds the release tree in build/release and runs
# the main job: our own demo title, booted from its ".3ds" and run headless on
# the ARM interpreter for 60 frames, then the report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree="$root/build/release"
bash "$root/scripts/configure.sh" "$tree" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DORVANE_TESTS=OFF -DORVANE_REQUIRE_GUEST=ON
cmake --build "$tree" -j"$(nproc)"

data="$tree/demo-data"
mkdir -p "$data"
export FENNIX_CLASH_SETTINGS_PATH="$data/settings.toml"
unset DISPLAY WAYLAND_DISPLAY
"$tree/bin/fennix" --headless 60 --interpreter --data "$data" "$tree/guest/demo/demo/demo.3ds"
