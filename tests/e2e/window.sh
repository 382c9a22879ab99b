#!/usr/bin/env bash
# The real launcher's window: title, fixed 420 × 260 size, the screen drawn in Cyrillic, status 0
# when closed; one "Error: …" line with status 1 when there is no display at all; and a second
# launcher on the same home that shows its refusal and writes nothing.
set -euo pipefail
launcher=$1 xclose=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/cwd"
# Mesa keeps its shader cache under the account's home, not $HOME, unless told.
export MESA_SHADER_CACHE_DIR="$tmp/mesa"

if [ -z "${DROVASK_E2E_DISPLAY:-}" ]; then
  rc=0
  out=$(cd "$tmp/cwd" && env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" "$launcher" 2>&1) || rc=$?
  [ "$rc" -eq 1 ] || fail "without a display the status is $rc, not 1"
  [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "expected one line, got: $out"
  [[ "$out" == "Error: "* ]] || fail "expected 'Error: …', got: $out"
  echo "no display: $out"
fi
ensure_display "$@"

(cd "$tmp/cwd" && HOME="$tmp/home" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 exec "$launcher") >"$tmp/launcher.log" 2>&1 </dev/null &
pid=$!
win=$(wait_window "Velmor Drovask" 600) || fail "the launcher opened no window: $(cat "$tmp/launcher.log")"
wait_drawn "$win"

geometry=$(xwininfo -id "$win")
grep -q "Width: 420" <<<"$geometry" || fail "width: $geometry"
grep -q "Height: 260" <<<"$geometry" || fail "height: $geometry"
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
grep -q "minimum size: 420 by 260" <<<"$hints" || fail "not fixed (min): $hints"
grep -q "maximum size: 420 by 260" <<<"$hints" || fail "not fixed (max): $hints"

import -window "$win" "$tmp/need-folder.png"
heading=$(bright_pixels "$tmp/need-folder.png" 420x40+0+30)
prompt=$(bright_pixels "$tmp/need-folder.png" 420x80+0+90)
[ "$heading" -gt 200 ] || fail "the heading is not drawn ($heading bright pixels)"
[ "$prompt" -gt 200 ] || fail "the prompt is not drawn ($prompt bright pixels)"
keep_shot "$tmp/need-folder.png" need-folder.png

# The keyboard works the dialog-like window: Tab to the button, Enter to press it, and the
# folder dialog opens; cancelling it changes nothing.
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
xdotool windowfocus --sync "$win"
# Each key is held for a moment: the launcher reads a key as held in a frame, and under load a
# press and its release could otherwise reach it between two frames.
press() {
  xdotool keydown --window "$win" "$1"
  sleep 0.3
  xdotool keyup --window "$win" "$1"
  sleep 0.2
}
press Tab
press Return
dialog=$(wait_window "Папка GTA San Andreas" 300) || fail "Tab and Enter did not press the button"
xdotool windowfocus --sync "$dialog" key Escape
for _ in $(seq 50); do xdotool search --name "^Папка GTA San Andreas\$" >/dev/null 2>&1 || break; sleep 0.1; done
# Until a folder is chosen the launcher home holds only the lock that keeps a second launcher out.
launcher_home="$tmp/home/Library/Application Support/VelmorDrovask"
[ "$(ls -A "$launcher_home")" = launcher.lock ] || fail "a cancelled dialog wrote: $(ls -A "$launcher_home")"

# A second launcher on the same home: its window shows the refusal in the error colour.
(cd "$tmp/cwd" && HOME="$tmp/home" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 exec "$launcher") >>"$tmp/launcher.log" 2>&1 </dev/null &
second_pid=$!
second_win=""
for _ in $(seq 150); do
  for w in $(xdotool search --name "^Velmor Drovask\$" 2>/dev/null || true); do
    [ "$(xdotool getwindowpid "$w" 2>/dev/null || true)" = "$second_pid" ] && second_win=$w
  done
  [ -n "$second_win" ] && break
  sleep 0.1
done
[ -n "$second_win" ] || fail "the second launcher opened no window"
# Beside the first window, not over it. A window not drawn yet shows what lies beneath it, so
# the refusal is waited for rather than the heading.
xdotool windowmove --sync "$second_win" 500 0
refusal=0
for _ in $(seq 100); do
  if import -window "$second_win" "$tmp/already-running.png" 2>/dev/null; then
    refusal=$(convert "$tmp/already-running.png" -crop 420x40+0+90 +repage \
      -fx "r > 0.9 && g > 0.35 && g < 0.65 && b > 0.35 && b < 0.65" -format "%[fx:int(mean*w*h)]" info:)
    [ "$refusal" -gt 50 ] && break
  fi
  sleep 0.2
done
[ "$refusal" -gt 50 ] || fail "the second launcher shows no refusal ($refusal pixels in the error colour)"
keep_shot "$tmp/already-running.png" already-running.png
"$xclose" "$second_win"
wait_exit "$second_pid"
[ "$exit_status" -eq 0 ] || fail "closing the second launcher gave status $exit_status"
[ "$(ls -A "$launcher_home")" = launcher.lock ] || fail "the second launcher wrote: $(ls -A "$launcher_home")"

"$xclose" "$win"
wait_exit "$pid"
[ "$exit_status" -eq 0 ] || fail "closing the window gave status $exit_status"
[ -z "$(ls -A "$tmp/cwd")" ] || fail "the launcher wrote into its working directory: $(ls -A "$tmp/cwd")"
[ "$(ls -A "$launcher_home")" = launcher.lock ] || fail "the launcher wrote before a folder was chosen: $(ls -A "$launcher_home")"
echo "window: 420x260 fixed, drawn, closed with status 0; a second launcher refused"
