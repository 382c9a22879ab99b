# Helpers for driving the real launcher under Xvfb. Sourced by the end-to-end scripts.

# Runs the command "$@" on an Xvfb display of its own and gives its status; the display ends
# with it. Xvfb takes a free display number itself (-displayfd), so runs side by side never
# share one, and only clients holding this run's cookie get in.
# -noreset: by default the server resets when its last client leaves and drops a client still
# connecting then, as a restarted launcher is right after the old one ends. A desktop keeps its
# own clients connected and never resets under the player; nor does this display.
run_in_xvfb() {
  local dir xvfb_pid xvfb_fd number status=0
  dir=$(mktemp -d)
  # One cookie for any display number (family and number left empty): the number is known only
  # once Xvfb runs, and the server takes every cookie in its file whatever display it names.
  { printf '\377\377\000\000\000\000\000\022MIT-MAGIC-COOKIE-1\000\020'; head -c 16 /dev/urandom; } >"$dir/auth"
  exec {xvfb_fd}< <(exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    -auth "$dir/auth" 3>&1 >/dev/null 2>"$dir/xvfb.log")
  xvfb_pid=$!
  if ! read -r -t 60 -u "$xvfb_fd" number; then
    echo "Xvfb did not start: $(cat "$dir/xvfb.log")" >&2
    kill "$xvfb_pid" 2>/dev/null || true
    exec {xvfb_fd}<&-
    rm -rf "$dir"
    return 1
  fi
  exec {xvfb_fd}<&-
  DISPLAY=":$number" XAUTHORITY="$dir/auth" "$@" || status=$?
  kill "$xvfb_pid" 2>/dev/null || true
  # Xvfb takes its lock file and socket away as it ends; the next run may then take the number.
  for _ in $(seq 100); do kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
  rm -rf "$dir"
  return "$status"
}

# Runs the calling script again on an Xvfb display of its own, unless it already has one.
ensure_display() {
  if [ -z "${DROVASK_E2E_DISPLAY:-}" ]; then
    export DROVASK_E2E_DISPLAY=1
    local status=0
    run_in_xvfb bash "$0" "$@" || status=$?
    exit "$status"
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

# The port that server $1 (a background process) names in its output file $2, by the sed
# expression $3, within ten seconds; a server that ends first fails the test with its log $4.
server_port() {
  local pid=$1 output=$2 expression=$3 log=$4 port
  for _ in $(seq 100); do
    port=$(sed -n "$expression" "$output")
    if [ -n "$port" ]; then echo "$port"; return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "the server did not start: $(cat "$log")"
    sleep 0.1
  done
  fail "the server named no port: $(cat "$log")"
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

# While files download, a row under the bar (the text line at 100-116, the bar at 120-142, the
# smaller line under it at 146-159, then a row of 22 at 163-185): "Пауза" or "Продолжить" and the
# speed limit beside it, the two centred together, so both move as the caption changes. In the
# body font (16 px) Пауза spans x 66-117 and the speed control 125-354; Продолжить 42-142 and
# the control 150-379. PAUSE_AT is inside either caption, SPEED_AT inside the control either way.
# The control's six choices open above it (below there is no room for them), rows of 20 from
# y 37 at x 151-375: 10 МБ/с the second (57-76), 512 КБ/с the last (137-156).
readonly PAUSE_AT="92 174" SPEED_AT="250 174" SPEED_10M_AT="250 66" SPEED_512K_AT="250 146"
# Bands of that row: the left end of Продолжить, where Пауза leaves the background; the middle of
# either caption; and the third choice's text (5 МБ/с), where the screen draws nothing else.
readonly RESUME_BAND=20x16+44+166 PAUSE_BAND=40x16+72+166 CHOICES_BAND=40x12+159+81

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

# Waits until window $1 shows the download's controls with "Пауза" ($2 = pause) or "Продолжить"
# ($2 = resume), up to a minute; a screenshot of it is left at $3.
wait_controls() {
  local win=$1 want=$2 shot=$3 resume pause
  for _ in $(seq 300); do
    import -window "$win" "$shot" 2>/dev/null || { sleep 0.2; continue; }
    resume=$(bright_pixels "$shot" "$RESUME_BAND" 15) pause=$(bright_pixels "$shot" "$PAUSE_BAND" 15)
    if [ "$want" = resume ] && [ "$resume" -gt 250 ]; then return 0; fi
    if [ "$want" = pause ] && [ "$resume" -lt 20 ] && [ "$pause" -gt 500 ]; then return 0; fi
    sleep 0.2
  done
  fail "the launcher never showed the download's controls with $want"
}

# Chooses the speed limit at $2 (SPEED_10M_AT, ...) in window $1: opens the control, waits for
# its choices to show, clicks the one. A click lost under load opens nothing; it is made again.
choose_speed() {
  local win=$1 at=$2 shot
  shot=$(mktemp --suffix=.png)
  for _ in 1 2 3; do
    # shellcheck disable=SC2086
    xdotool mousemove --window "$win" $SPEED_AT click 1
    for _ in $(seq 25); do
      if import -window "$win" "$shot" 2>/dev/null && [ "$(bright_pixels "$shot" "$CHOICES_BAND")" -gt 40 ]; then
        # shellcheck disable=SC2086
        xdotool mousemove --window "$win" $at click 1
        rm -f "$shot"
        return 0
      fi
      sleep 0.2
    done
  done
  rm -f "$shot"
  fail "the speed limit's choices never opened"
}

# Clicks "Пауза" in window $1 ($2 = pause) or "Продолжить" ($2 = resume) until the caption has
# turned, or the screen moved past the downloads: a click lost under load is made again, once the
# screen has said for five seconds that it did nothing.
click_control() {
  local win=$1 which=$2 shot resume
  shot=$(mktemp --suffix=.png)
  for _ in 1 2 3; do
    # shellcheck disable=SC2086
    xdotool mousemove --window "$win" $PAUSE_AT click 1
    for _ in $(seq 25); do
      sleep 0.2
      import -window "$win" "$shot" 2>/dev/null || continue
      resume=$(bright_pixels "$shot" "$RESUME_BAND" 15)
      if { [ "$which" = pause ] && [ "$resume" -gt 250 ]; } || { [ "$which" = resume ] && [ "$resume" -lt 20 ]; }; then
        rm -f "$shot"
        return 0
      fi
    done
  done
  rm -f "$shot"
  fail "a click on the download's $which button did nothing"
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
  # A name of its own: two runs failing side by side keep a screen each.
  local shot
  if [ -n "${DISPLAY:-}" ] && shot=$(mktemp "${TMPDIR:-/tmp}/drovask-e2e-failure-XXXXXX.png") &&
    import -window root "$shot" 2>/dev/null; then
    echo "the screen at the failure: $shot" >&2
  fi
  exit 1
}
