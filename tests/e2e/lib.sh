# Helpers for driving the real launcher under Xvfb. Sourced by the end-to-end scripts.

# Runs the calling script again inside a fresh Xvfb display, unless it already has one.
ensure_display() {
  if [ -z "${DROVASK_E2E_DISPLAY:-}" ]; then
    export DROVASK_E2E_DISPLAY=1
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
  fi
}

# Waits for a window whose title is exactly $1 to be shown (mapped: a window only named yet
# cannot take the focus) and prints its id.
wait_window() {
  local title=$1 tries=${2:-300} id
  for _ in $(seq "$tries"); do
    id=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1 || true)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.1
  done
  echo "no window titled '$title' appeared" >&2
  return 1
}

# Waits for background process $1 to end within $2 tenths of a second; its status goes to
# $exit_status. Not for a subshell: only the shell that started it can collect its status.
wait_exit() {
  local pid=$1 tries=${2:-100}
  for _ in $(seq "$tries"); do
    if ! kill -0 "$pid" 2>/dev/null; then
      exit_status=0
      wait "$pid" || exit_status=$?
      return 0
    fi
    sleep 0.1
  done
  echo "process $pid did not end" >&2
  return 1
}

# The number of pixels in PNG $1 (region geometry $2, like 420x40+0+50) brighter than $3
# percent grey (30 by default; the window's background is near black).
bright_pixels() {
  convert "$1" -crop "$2" +repage -colorspace Gray -threshold "${3:-30}%" -format "%[fx:int(mean*w*h)]" info:
}

# Waits until window $1 shows the heading (the first frame is drawn), up to 20 seconds.
wait_drawn() {
  local shot
  shot=$(mktemp --suffix=.png)
  for _ in $(seq 100); do
    if import -window "$1" "$shot" 2>/dev/null && [ "$(bright_pixels "$shot" 420x40+0+30)" -gt 200 ]; then
      rm -f "$shot"
      return 0
    fi
    sleep 0.2
  done
  rm -f "$shot"
  fail "window $1 never showed its heading"
}

# The screen's geometry in the 420 × 260 window: where the one button of a stage is clicked,
# and the band that the "Играть" button fills (any other stage holds at most a line of text
# there).
readonly CHOOSE_FOLDER_AT="210 131" PLAY_AT="210 122" PLAY_BAND=176x16+122+102

# Waits until window $1 shows "Играть", up to a minute; a screenshot of it is left at $2.
wait_ready() {
  for _ in $(seq 300); do
    import -window "$1" "$2" 2>/dev/null || { sleep 0.2; continue; }
    [ "$(bright_pixels "$2" "$PLAY_BAND" 15)" -gt 2600 ] && return 0
    sleep 0.2
  done
  fail "the launcher never became ready"
}

# Clicks "Выбрать папку" in window $1 and chooses folder $2 in the dialog, typing its path as a
# person would; with $3, a screenshot of the open dialog is left there.
choose_folder() {
  local win=$1 folder=$2 shot=${3:-} dialog
  # shellcheck disable=SC2086
  xdotool mousemove --window "$win" $CHOOSE_FOLDER_AT click 1
  dialog=$(wait_window "Папка GTA San Andreas" 300)
  sleep 0.5
  [ -z "$shot" ] || import -window root "$shot"
  xdotool windowfocus --sync "$dialog" key ctrl+l
  sleep 0.3
  xdotool type --delay 5 "$folder/"
  sleep 0.3
  xdotool key Return
  sleep 0.3
  # Some GTK versions take the typed folder as "open it" first; a second Return chooses it.
  if xdotool search --name "^Папка GTA San Andreas\$" >/dev/null 2>&1; then xdotool key Return; fi
}

# Clicks "Играть" in window $1.
click_play() {
  # shellcheck disable=SC2086
  xdotool mousemove --window "$1" $PLAY_AT click 1
}

# Keeps a screenshot for the README when DROVASK_SCREENSHOTS names a folder.
keep_shot() {
  if [ -n "${DROVASK_SCREENSHOTS:-}" ]; then
    mkdir -p "$DROVASK_SCREENSHOTS"
    cp "$1" "$DROVASK_SCREENSHOTS/$2"
  fi
}

fail() {
  echo "FAIL: $*" >&2
  if [ -n "${DISPLAY:-}" ]; then
    import -window root "${TMPDIR:-/tmp}/drovask-e2e-failure.png" 2>/dev/null &&
      echo "the screen at the failure: ${TMPDIR:-/tmp}/drovask-e2e-failure.png" >&2
  fi
  exit 1
}
