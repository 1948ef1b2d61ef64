#!/usr/bin/env bash
# Builds the release tree and opens our demo title in a window on the ARM
# interpreter (a display is needed), drawn through the settings' renderer,
# Vulkan unless they say otherwise. Its data and settings stay in
# build/release/demo-data, as the main job's do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree="$root/build/release"
bash "$root/scripts/build_release.sh"

data="$tree/demo-data"
mkdir -p "$data"
export FENNIX_CLASH_SETTINGS_PATH="$data/settings.toml"
exec "$tree/bin/fennix" --interpreter --data "$data" "$tree/guest/demo/demo/demo.3ds"
