#!/usr/bin/env bash
# Builds the release tree and opens our demo title in a window on the ARM
# interpreter (a display is needed). Its data and settings stay in
# build/release/demo-data, as the main job's do. The software renderer
# presents nothing yet, so the window stays empty while the demo runs; its
# title shows the frames going by.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree="$root/build/release"
bash "$root/scripts/build_release.sh"

data="$tree/demo-data"
mkdir -p "$data"
export FENNIX_CLASH_SETTINGS_PATH="$data/settings.toml"
exec "$tree/bin/fennix" --interpreter --data "$data" --renderer software "$tree/guest/demo/demo/demo.3ds"
