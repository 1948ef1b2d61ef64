#!/usr/bin/env bash
# Installs what is missing, builds the release tree in build/release and runs
# the main job: our own demo title, booted from its ".3ds" and run headless on
# the ARM interpreter for 60 frames, then the report; then the demo
# recompiled and run again, which must print what the interpreter printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree="$root/build/release"
bash "$root/scripts/build_release.sh"

data="$tree/demo-data"
mkdir -p "$data"
export FENNIX_CLASH_SETTINGS_PATH="$data/settings.toml"
unset DISPLAY WAYLAND_DISPLAY
demo="$tree/guest/demo/demo/demo.3ds"
"$tree/bin/fennix" --headless 60 --interpreter --data "$data" "$demo"

# The same demo recompiled: "--prepare" builds and installs its native
# library with the computer's C compiler, then a headless run uses it. The
# library and the build's work folder stay inside the data folder, so nothing
# of the user's own folders is read or touched.
export APPDATA="$data/appdata" LOCALAPPDATA="$data/local"
cp "$data/orvane.log" "$data/interpreter.log"
"$tree/bin/fennix" --prepare --data "$data" "$demo"
"$tree/bin/fennix" --headless 60 --data "$data" "$demo"

# Both runs must print the same, the second on the recompiled code.
guest_lines() { sed -n 's/.*\[guest\] //p' "$1"; }
if ! grep -q "running recompiled code from" "$data/orvane.log"; then
  echo "main: the recompiled run did not run the recompiled code, see $data/orvane.log" >&2
  exit 1
fi
if grep -q "functions changed since the game was recompiled" "$data/orvane.log"; then
  echo "main: the recompiled code does not match the demo's, see $data/orvane.log" >&2
  exit 1
fi
if ! diff <(guest_lines "$data/interpreter.log") <(guest_lines "$data/orvane.log") > "$data/guest.diff"; then
  echo "main: the recompiled run printed otherwise than the interpreter: $(grep -m 1 '^[<>]' "$data/guest.diff")" >&2
  exit 1
fi
