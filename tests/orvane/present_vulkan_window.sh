#!/bin/bash
# Runs the program as a user does, on the virtual X server under openbox,
# with the Vulkan presenter on lavapipe (or on no driver at all), and checks
# its log, its window's pixels and its exit status.
#   present_vulkan_window.sh <fennix> pattern|life|fallback
set -u
fennix=$1
check=$2
work=$(mktemp -d)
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

# start <extra env...>: the program showing the paused test pattern.
start() {
    rm -rf "$work/data"
    env "$@" ${driver:+LD_PRELOAD=$driver} ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 \
        "$fennix" --renderer vulkan --test-pattern --data "$work/data" >"$work/out" 2>"$work/err" &
    program=$!
    window=$(timeout 60 xdotool search --sync --class "Window Class" | head -1)
    [ -n "$window" ] || fail "no window appeared"
}

# finish: closes the window as its close button does and waits for the exit.
finish() {
    [ -n "$window" ] && wmctrl -ic "$window"
    wait "$program"
    status=$?
    cat "$work/out" "$work/err"
    [ "$status" -eq 0 ] || fail "exit status $status"
}

# black <width> <height>: the window's screenshot has that size and no lit pixel.
black() {
    import -window "$window" "$work/shot.png" || { fail "no screenshot"; return; }
    local seen
    seen=$(identify -format "%w %h %[max]" "$work/shot.png")
    [ "$seen" = "$1 $2 0" ] || fail "screenshot is $seen, not $1 x $2 black"
}

log_count() { grep -c -F -- "$1" "$work/err"; }

case "$check" in
pattern)
    start
    sleep 3
    black 800 960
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
    sleep 1
    black 640 480
    xdotool windowsize --sync "$window" 800 960
    sleep 1
    xdotool windowminimize --sync "$window"
    sleep 1
    xdotool windowactivate --sync "$window"
    sleep 1
    black 800 960
    finish
    [ "$(log_count "] presenting in ")" = 1 ] || fail "not one presenting line"
    [ "$(log_count "presentation failed")" = 0 ] || fail "presentation failed"
    ;;
fallback)
    VK_DRIVER_FILES=/nonexistent/icd.json "$fennix" --renderer vulkan --data "$work/data" >"$work/out" 2>"$work/err"
    status=$?
    cat "$work/out" "$work/err"
    [ "$status" -eq 1 ] || fail "exit status $status"
    grep -q -F "could not start the Vulkan backend, Installed Vulkan doesn't implement the VK_KHR_surface extension, presenting with OpenGL instead" "$work/err" ||
        fail "no fallback warning"
    grep -q -x -F "Fennix Clash: could not start the Vulkan backend: the OpenGL presenter is not built yet" "$work/err" ||
        fail "no start-up failure"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
[ "$failures" -eq 0 ]
