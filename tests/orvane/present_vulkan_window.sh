#!/bin/bash
# Runs the program as a user does, on the virtual X server under openbox,
# with the Vulkan presenter on lavapipe (or on no driver at all, when it
# falls back to OpenGL) or the OpenGL presenter on llvmpipe, and checks its
# log, its window's pixels and its exit status. Its settings and data live
# in a fresh folder: nothing of the player's own is read or written.
#   present_vulkan_window.sh <fennix> pattern|life|gl-pattern|fallback|demo [demo.3ds]
set -u
fennix=$1
check=$2
demo=${3:-}
golden=$(cd "$(dirname "$0")/../golden" && pwd)
work=$(mktemp -d)
export HOME="$work/home" XDG_DATA_HOME="$work/home/share" XDG_CONFIG_HOME="$work/home/config"
export FENNIX_CLASH_SETTINGS_PATH="$work/settings.toml"
mkdir -p "$HOME"
trap 'kill $wm 2>/dev/null; rm -rf "$work"' EXIT

openbox >/dev/null 2>&1 &
wm=$!

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# The driver's one-time set-up stays reachable while its library stays
# loaded, so the leak check does not blame the driver's own block on us.
driver=$(sed -n 's/.*"library_path": *"\([^"]*\)".*/\1/p' "${VK_DRIVER_FILES:-/nonexistent}" 2>/dev/null)
# The same holds for Mesa's GL driver, which the window library unloads
# with the window.
gl_driver=$(ls /usr/lib/*/dri/swrast_dri.so 2>/dev/null | head -1)
preload="$driver${driver:+${gl_driver:+ }}$gl_driver"

# launch <extra env...> -- <arguments...>: the program with fresh settings and
# data, until its window appears.
launch() {
    local environment=()
    while [ "$1" != "--" ]; do
        environment+=("$1")
        shift
    done
    shift
    rm -rf "$work/data"
    rm -f "$FENNIX_CLASH_SETTINGS_PATH"
    [ -n "${settings_text:-}" ] && printf '%s\n' "$settings_text" >"$FENNIX_CLASH_SETTINGS_PATH"
    env "${environment[@]}" ${preload:+"LD_PRELOAD=$preload"} ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 \
        "$fennix" "$@" --data "$work/data" >"$work/out" 2>"$work/err" &
    program=$!
    # A window that goes again while xdotool looks at it makes xdotool give
    # up, so the search is asked again until the deadline.
    window=
    local deadline=$((SECONDS + 60))
    while [ -z "$window" ] && [ $SECONDS -lt $deadline ]; do
        window=$(timeout 10 xdotool search --sync --class "Window Class" 2>/dev/null | head -1)
        [ -n "$window" ] || sleep 1
    done
    if [ -z "$window" ]; then
        # Nothing after this can be checked without the window.
        fail "no window appeared"
        kill "$program" 2>/dev/null
        exit 1
    fi
}

# start <extra env...>: the program showing the paused test pattern.
start() { launch "$@" -- --renderer vulkan --test-pattern; }

# finish: closes the window as its close button does and waits for the exit.
finish() {
    [ -n "$window" ] && wmctrl -ic "$window"
    wait "$program"
    status=$?
    cat "$work/out" "$work/err"
    [ "$status" -eq 0 ] || fail "exit status $status"
}

# shot <width> <height>: the window's screenshot, which has that size.
shot() {
    import -window "$window" "$work/shot.png" || { fail "no screenshot"; return 1; }
    local seen
    seen=$(identify -format "%w %h" "$work/shot.png")
    [ "$seen" = "$1 $2" ] || { fail "screenshot is $seen, not $1 x $2"; return 1; }
}

# showing <width> <height> <x> <y> <r,g,b>: waits (a minute at most) until
# the window has that size and that colour at (x, y): starting the
# presenter, a relayout or a resize can take a while on a busy machine.
showing() {
    local tries=0 seen
    while [ $tries -lt 120 ]; do
        if import -window "$window" "$work/wait.png" 2>/dev/null; then
            seen=$(convert "$work/wait.png" -format "%w %h %[fx:int(255*p{$3,$4}.r)],%[fx:int(255*p{$3,$4}.g)],%[fx:int(255*p{$3,$4}.b)]" info:- 2>/dev/null)
            [ "$seen" = "$1 $2 $5" ] && return 0
        fi
        sleep 0.5
        tries=$((tries + 1))
    done
    fail "the window never showed $5 at ($3, $4) in $1 x $2 (last: ${seen:-nothing})"
}

# area <x> <y> <width> <height> <r,g,b>: the screenshot's rectangle is that
# one colour throughout.
area() {
    local colours
    colours=$(convert "$work/shot.png" -crop "$3x$4+$1+$2" +repage -alpha off -unique-colors -depth 8 txt:- |
        sed -n 's/^[0-9]*,[0-9]*: (\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p' | tr '\n' ' ')
    [ "$colours" = "$5 " ] || fail "($1, $2, $3, $4) holds ${colours:-nothing}, not only $5"
}

# same_as <golden.png> [fuzz]: the screenshot equals the picture, or is within
# the colour distance given (0.7% lets every channel be 1 off, not 2).
same_as() {
    local differ
    differ=$(compare -metric AE ${2:+-fuzz $2} "$work/shot.png" "$1" null: 2>&1)
    [ "$differ" = "0" ] || fail "the screenshot differs from $(basename "$1") in $differ pixels"
}

# pattern_stacked / pattern_side_by_side: the test pattern's two screens.
pattern_stacked() {
    shot 800 960 || return
    area 0 0 800 480 220,40,40
    area 80 480 640 480 40,90,220
    area 0 480 80 480 0,0,0
    area 720 480 80 480 0,0,0
    same_as "$golden/window-test-pattern-stacked.png"
}
pattern_side_by_side() {
    shot 1440 480 || return
    area 0 0 800 480 220,40,40
    area 800 0 640 480 40,90,220
    same_as "$golden/window-test-pattern-side-by-side.png"
}

log_count() { grep -c -F -- "$1" "$work/err"; }

case "$check" in
pattern)
    start
    sleep 3
    showing 800 960 400 240 220,40,40
    pattern_stacked
    # The grown window would be clipped at the screen's edge.
    xdotool windowmove --sync "$window" 0 0
    xdotool key --window "$window" F9
    showing 1440 480 1000 240 40,90,220
    pattern_side_by_side
    finish
    grep -q "Vulkan on llvmpipe (LLVM .*), the renderer's device too$" "$work/err" || fail "no shared device line"
    [ "$(log_count "] presenting in mailbox mode, of immediate, mailbox, fifo, fifo relaxed")" = 1 ] ||
        fail "not one mailbox line"
    [ "$(log_count "presenting with the vulkan backend")" = 1 ] || fail "no vulkan backend line"

    start ORVANE_PRESENT_MODE=fifo
    finish
    [ "$(log_count "] presenting in fifo mode, of immediate, mailbox, fifo, fifo relaxed")" = 1 ] ||
        fail "not one fifo line"

    start ORVANE_COPY_SCREENS=
    finish
    grep -q "Vulkan on llvmpipe (LLVM [^)]*)[^,]*$" "$work/err" || fail "the device line names sharing"
    ;;
life)
    start
    sleep 1
    xdotool windowsize --sync "$window" 640 480
    showing 640 480 320 120 220,40,40
    # The stacked block of 400 x 480 fits at its own size, centred.
    shot 640 480 && {
        area 120 0 400 240 220,40,40
        area 160 240 320 240 40,90,220
        area 0 0 120 480 0,0,0
        area 520 0 120 480 0,0,0
    }
    xdotool windowsize --sync "$window" 800 960
    sleep 1
    xdotool windowminimize --sync "$window"
    sleep 1
    xdotool windowactivate --sync "$window"
    showing 800 960 400 720 40,90,220
    pattern_stacked
    finish
    [ "$(log_count "] presenting in ")" = 1 ] || fail "not one presenting line"
    [ "$(log_count "presentation failed")" = 0 ] || fail "presentation failed"
    ;;
gl-pattern)
    launch -- --renderer gl --test-pattern
    sleep 3
    showing 800 960 400 240 220,40,40
    pattern_stacked
    xdotool windowmove --sync "$window" 0 0
    xdotool key --window "$window" F9
    showing 1440 480 1000 240 40,90,220
    pattern_side_by_side
    finish
    # "OpenGL 4.5 (Core Profile) Mesa 22.3.6 on llvmpipe (LLVM 15.0.6, 256 bits)"
    [ "$(grep -c -E "orvane_gpu::backend::gl\] OpenGL [0-9]+\.[0-9]+[^ ]* .* on [^ ]" "$work/err")" = 1 ] ||
        fail "not one OpenGL driver line"
    [ "$(log_count "presenting with the opengl backend")" = 1 ] || fail "no opengl backend line"
    ;;
fallback)
    launch VK_DRIVER_FILES=/nonexistent/icd.json -- --renderer vulkan --test-pattern
    sleep 3
    showing 800 960 400 240 220,40,40
    pattern_stacked
    finish
    grep -q -F "could not start the Vulkan backend, Installed Vulkan doesn't implement the VK_KHR_surface extension, presenting with OpenGL instead" "$work/err" ||
        fail "no fallback warning"
    [ "$(log_count "presenting with the opengl backend")" = 1 ] || fail "no opengl backend line"
    ;;
demo)
    # What scripts/play.sh runs, with the nearest-pixel filter so the top
    # screen is the guest's picture doubled, and the 3D drawn in software:
    # this checks the presenter, and the demo drawn on the GPU has a check of
    # its own.
    [ -f "$demo" ] || fail "no demo title $demo"
    settings_text='filter = "pixels"'
    launch -- --interpreter --rasterizer software "$demo"
    sleep 5
    # The demo's picture once it is drawn (booting can take a while here).
    convert "$golden/demo-top.png" -scale 200% "$work/demo-top-doubled.png"
    tries=0
    until import -window "$window" "$work/shot.png" 2>/dev/null &&
        convert "$work/shot.png" -crop 800x480+0+0 +repage "$work/top.png" &&
        [ "$(compare -metric AE -fuzz 0.7% "$work/top.png" "$work/demo-top-doubled.png" null: 2>&1)" = 0 ]; do
        tries=$((tries + 1))
        [ $tries -lt 120 ] || break
        sleep 0.5
    done
    shot 800 960 && {
        convert "$work/shot.png" -crop 800x480+0+0 +repage "$work/shot.png"
        same_as "$work/demo-top-doubled.png" 0.7%
    }
    finish
    [ "$(log_count "presentation failed")" = 0 ] || fail "presentation failed"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
[ "$failures" -eq 0 ]
