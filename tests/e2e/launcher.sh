#!/usr/bin/env bash
# The whole launcher under Xvfb against an update server on 127.0.0.1:
#  1. no settings: the folder is chosen in the real GTK dialog, the job mirrors and downloads,
#     "Играть" starts the stand-in client, the launcher exits 0, settings.json holds the folder;
#  2. a second start goes straight to "Играть" with nothing to download;
#  3. a published launcher that differs replaces the running one, which restarts;
#  4. one whose folder is read-only stays as it is and says so under "Играть" and in its log.
#  5. with the update server gone, the installed release is played all the same, the reason told
#     under "Играть";
#  6. from a server that sends slowly: "Пауза" stops the download (the server sends nothing more),
#     the screen shows "Продолжить", a speed chosen is kept in settings.json, and "Продолжить"
#     brings the rest whole, to "Играть".
set -euo pipefail
launcher=$1 xclose=$2 publish=$3 key=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
ensure_display "$@"

tmp=$(mktemp -d)
server_pid=""
paced_pid=""
read_only_mount=""
cleanup() {
  local status=$?
  # A failed run shows what the launchers said, so that a failure in CI can be read.
  if [ "$status" -ne 0 ]; then
    echo "--- the launchers' output" >&2
    tail -n 30 "$tmp/launcher.log" >&2 2>/dev/null || true
    echo "--- the end of the launcher's log" >&2
    tail -n 30 "$HOME/Library/Logs/VelmorDrovask/launcher.log" >&2 2>/dev/null || true
    if [ -n "$paced_pid" ]; then
      echo "--- the paced server's requests, $(cat "$tmp/paced/sent" 2>/dev/null) body bytes sent" >&2
      tail -n 30 "$tmp/paced/server.log" >&2 2>/dev/null || true
    fi
  fi
  # The launcher under test, should the run have failed while it ran.
  [ -n "${launcher_pid:-}" ] && kill "$launcher_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$paced_pid" ] && kill "$paced_pid" 2>/dev/null || true
  for _ in 1 2 3; do pkill -f "$tmp/bin/VelmorDrovask" 2>/dev/null || true; sleep 0.2; done
  [ -n "$read_only_mount" ] && umount "$read_only_mount" 2>/dev/null || true
  chmod u+w "$tmp/bin" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
export HOME="$tmp/home"
# Mesa keeps its shader cache under the account's home, not $HOME, unless told.
export MESA_SHADER_CACHE_DIR="$tmp/mesa"
launcher_home="$HOME/Library/Application Support/VelmorDrovask"
mkdir -p "$HOME" "$tmp/shots"

# A stand-in San Andreas folder, in mixed letter case.
sa="$tmp/GTA San Andreas"
mkdir -p "$sa/Models" "$sa/data" "$sa/Audio/CONFIG" "$sa/Audio/Streams"
echo radio > "$sa/Audio/Streams/radio"
echo img > "$sa/Models/gta3.img"
echo dat > "$sa/data/gta.dat"
echo bank > "$sa/Audio/CONFIG/BankLkup.dat"

# The game client: it writes down where it runs and what it was given.
mkdir -p "$tmp/client/models"
cat > "$tmp/client/drovask-client" <<CLIENT
#!/bin/sh
{ pwd; echo "SA_DIR=\$SA_DIR"; echo "DROVASK_BACKEND=\$DROVASK_BACKEND"; echo "DROVASK_MODELS=\$DROVASK_MODELS"; } > "$tmp/seen.tmp"
mv "$tmp/seen.tmp" "$tmp/seen"
CLIENT
head -c 300000 /dev/urandom > "$tmp/client/models/skin.dff"
mkdir -p "$tmp/www/game"
"$publish" publish --key "$key" --from "$tmp/client" --to "$tmp/www/game/macos" --level 3 >/dev/null

# Port 0: the kernel gives the server a free port as it binds, which no other run can hold, and
# the server names it in its first line.
# The log is there before the server has opened it: the first look for the port may come first.
: >"$tmp/server.log"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$tmp/www" >"$tmp/server.log" 2>&1 &
server_pid=$!
port=$(server_port "$server_pid" "$tmp/server.log" \
  '1s/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\) .*/\1/p' "$tmp/server.log")
export DROVASK_E2E_UPDATE_URL="http://127.0.0.1:$port/game"

# Launchers write to a log, not to the test's own output: a restarted one that outlives a
# failing test must not keep the test runner waiting for the end of that output.
start_launcher() {
  "$1" >>"$tmp/launcher.log" 2>&1 </dev/null &
  launcher_pid=$!
  win=$(wait_window "Velmor Drovask") || fail "the launcher opened no window"
  wait_drawn "$win"
}

wait_for_file() {
  for _ in $(seq 300); do [ -e "$1" ] && return 0; sleep 0.1; done
  fail "$1 did not appear"
}

# "Играть" is drawn once the job has ended.
ready() { wait_ready "$win" "$tmp/now.png"; }

# --- 1. first start: choose the folder, prepare, play ----------------------------------------
start_launcher "$launcher"
import -window "$win" "$tmp/shots/1-need-folder.png"
choose_folder "$win" "$sa" "$tmp/shots/2-dialog.png"
wait_for_file "$launcher_home/game/drovask-client"
import -window "$win" "$tmp/shots/3-working.png"
ready
import -window "$win" "$tmp/shots/4-ready.png"
[ "$(cat "$launcher_home/data/models/gta3.img")" = img ] || fail "models/gta3.img was not mirrored"
[ ! -e "$launcher_home/data/audio/Streams" ] || fail "audio/streams was mirrored"
cmp -s "$tmp/client/models/skin.dff" "$launcher_home/game/models/skin.dff" || fail "the model was not downloaded"

click_play "$win"
wait_exit "$launcher_pid" 100
[ "$exit_status" -eq 0 ] || fail "the launcher ended with $exit_status after Играть"
wait_for_file "$tmp/seen"
expected="$launcher_home/game
SA_DIR=$launcher_home/data
DROVASK_BACKEND=https://api.e2e.test
DROVASK_MODELS=$launcher_home/game/models"
[ "$(cat "$tmp/seen")" = "$expected" ] || fail "the client saw: $(cat "$tmp/seen")"
printf '{\n  "sa": "%s"\n}' "$sa" | cmp -s - "$launcher_home/settings.json" || fail "settings.json: $(cat "$launcher_home/settings.json")"
echo "first start: folder chosen, mirrored, downloaded, played"

# --- 2. second start: straight to Играть, nothing downloaded -----------------------------------
rm -f "$tmp/seen"
downloads_before=$(grep -c "GET /game/macos/objects/" "$tmp/server.log" || true)
start_launcher "$launcher"
ready
downloads_after=$(grep -c "GET /game/macos/objects/" "$tmp/server.log" || true)
[ "$downloads_before" = "$downloads_after" ] || fail "the second start downloaded files again"
"$xclose" "$win"
wait_exit "$launcher_pid" 100
[ "$exit_status" -eq 0 ] || fail "closing gave $exit_status"
echo "second start: ready with nothing to download"

# --- 3. self-update: a different published launcher replaces the running one ------------------
mkdir -p "$tmp/bin"
cp "$launcher" "$tmp/bin/VelmorDrovask"
cp "$launcher" "$tmp/client/VelmorDrovask"
printf 'a newer build' >> "$tmp/client/VelmorDrovask"   # still runs, other digest
"$publish" publish --key "$key" --from "$tmp/client" --to "$tmp/www/game/macos" --level 3 >/dev/null
# This one replaces itself at once: its window may be gone before it could be looked at.
"$tmp/bin/VelmorDrovask" >>"$tmp/launcher.log" 2>&1 </dev/null &
first_pid=$!
wait_exit "$first_pid" 300
[ "$exit_status" -eq 0 ] || fail "the replaced launcher ended with $exit_status"
cmp -s "$launcher" "$tmp/bin/VelmorDrovask.old" || fail "the old launcher is not under .old"
cmp -s "$tmp/client/VelmorDrovask" "$tmp/bin/VelmorDrovask" || fail "the new launcher is not in place"
# The restarted launcher's window: one that belongs to another process than the first.
new_win="" new_pid=""
for _ in $(seq 150); do
  for w in $(xdotool search --name "^Velmor Drovask\$" 2>/dev/null || true); do
    p=$(xdotool getwindowpid "$w" 2>/dev/null || true)
    if [ -n "$p" ] && [ "$p" != "$first_pid" ]; then new_win=$w new_pid=$p; fi
  done
  [ -n "$new_win" ] && break
  sleep 0.1
done
[ -n "$new_win" ] || fail "the new launcher did not start"
[ "$(readlink "/proc/$new_pid/exe")" = "$tmp/bin/VelmorDrovask" ] || fail "the new process runs $(readlink "/proc/$new_pid/exe")"
win=$new_win
wait_drawn "$win"
ready
import -window "$win" "$tmp/shots/5-after-update.png"
"$xclose" "$win"
for _ in $(seq 50); do kill -0 "$new_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$new_pid" 2>/dev/null && fail "the new launcher did not close"
echo "self-update: replaced, old kept, new started"

# Where the line under "Играть" would be: a band that holds nothing on a plain Ready screen.
note_pixels() { bright_pixels "$1" 420x40+0+150; }
[ "$(note_pixels "$tmp/shots/5-after-update.png")" -lt 20 ] || fail "a line under Играть after the update"

# --- 4. a read-only folder: the launcher stays as it is and says so ------------------------------
cp "$tmp/bin/VelmorDrovask" "$tmp/client/VelmorDrovask"
printf ' and another' >> "$tmp/client/VelmorDrovask"
"$publish" publish --key "$key" --from "$tmp/client" --to "$tmp/www/game/macos" --level 3 >/dev/null
rm -f "$tmp/bin/VelmorDrovask.old"
# Root writes through permission bits: it gets a read-only mount of the folder instead.
if [ "$(id -u)" -eq 0 ]; then
  mount --bind "$tmp/bin" "$tmp/bin" && read_only_mount="$tmp/bin"
  mount -o remount,bind,ro "$tmp/bin" || fail "cannot make $tmp/bin read-only"
else
  chmod 555 "$tmp/bin"
fi
start_launcher "$tmp/bin/VelmorDrovask"
ready
import -window "$win" "$tmp/shots/6-ready-not-updated.png"
[ "$(note_pixels "$tmp/shots/6-ready-not-updated.png")" -gt 100 ] || fail "no line under Играть"
kill -0 "$launcher_pid" 2>/dev/null || fail "the launcher with a read-only folder ended"
grep -q "self-update skipped: $tmp/bin: " "$HOME/Library/Logs/VelmorDrovask/launcher.log" ||
  fail "the log does not say that the self-update was skipped"
"$xclose" "$win"
wait_exit "$launcher_pid" 100
[ "$exit_status" -eq 0 ] || fail "closing gave $exit_status"
if cmp -s "$tmp/client/VelmorDrovask" "$tmp/bin/VelmorDrovask"; then fail "the read-only launcher was replaced"; fi
[ "$(ls -A "$tmp/bin")" = VelmorDrovask ] || fail "the read-only folder holds $(ls -A "$tmp/bin")"
echo "read-only folder: not updated, told under Играть and in the log"

# --- 5. the update server gone: the installed release is whole, so the player plays it -------------
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
start_launcher "$launcher"
ready
import -window "$win" "$tmp/shots/7-ready-offline.png"
[ "$(note_pixels "$tmp/shots/7-ready-offline.png")" -gt 100 ] || fail "no reason under Играть"
grep -q "the job ended: Ready with the installed release, serial [0-9]*: the update servers cannot be reached. manifest.json: " \
  "$HOME/Library/Logs/VelmorDrovask/launcher.log" || fail "the log does not say the installed release is played"
rm -f "$tmp/seen"
click_play "$win"
wait_exit "$launcher_pid" 100
[ "$exit_status" -eq 0 ] || fail "the launcher ended with $exit_status after Играть"
wait_for_file "$tmp/seen"
echo "server gone: the installed release played, the reason told under Играть"

# --- 6. a download paused, a speed chosen, then let go on to the end ----------------------------
# A release of its own, without a launcher in it (the one under test must stay as it is): the
# client and eight files of 1 MiB that do not compress, from a server that sends 1.5 MiB a second
# in all and holds back every body byte past the first MiB until the driver lets them come. So
# the download is under way for as long as the driver takes to see it, whatever the load, and
# once let go only the pause can hold it.
paced="$tmp/paced"
mkdir -p "$paced/client/audio" "$paced/www/game"
cp "$tmp/client/drovask-client" "$paced/client/"
for i in 1 2 3 4 5 6 7 8; do head -c 1048576 /dev/urandom > "$paced/client/audio/bank$i.dat"; done
"$publish" publish --key "$key" --from "$paced/client" --to "$paced/www/game/macos" --level 3 >/dev/null
packed=$(find "$paced/www/game/macos" -name '*.zst' -printf '%s\n' | awk '{ s += $1 } END { print s }')
: >"$paced/port"
python3 -u "$here/paced_server.py" "$paced/www" $((3 << 19)) "$paced/sent" $((1 << 20)) "$paced/go" \
  >"$paced/port" 2>"$paced/server.log" &
paced_pid=$!
port=$(server_port "$paced_pid" "$paced/port" 's/^port \([0-9]*\)$/\1/p' "$paced/server.log")
export DROVASK_E2E_UPDATE_URL="http://127.0.0.1:$port/game"
# A player of its own, whose folder is chosen already.
export HOME="$tmp/home-paced"
launcher_home="$HOME/Library/Application Support/VelmorDrovask"
mkdir -p "$launcher_home"
printf '{\n  "sa": "%s"\n}' "$sa" > "$launcher_home/settings.json"
sent() { cat "$paced/sent"; }

start_launcher "$launcher"
wait_controls "$win" pause "$tmp/now.png"
click_control "$win" pause
touch "$paced/go"
for _ in $(seq 100); do grep -qx "let go" "$paced/server.log" && break; sleep 0.1; done
grep -qx "let go" "$paced/server.log" || fail "the paced server did not let the bodies go"
# Let go, the server fills the sockets' buffers of the requests under way (some hundred KiB),
# which the paused transfers leave unread; then its count stands: still for a second. Unpaused,
# the transfers would take 1.5 MiB every second.
before=$(sent) still=0 settled=""
for _ in $(seq 80); do
  sleep 0.25
  now=$(sent)
  if [ "$now" = "$before" ]; then still=$((still + 1)); else still=0 before=$now; fi
  if [ "$still" -ge 4 ]; then settled=$now; break; fi
done
[ -n "$settled" ] || fail "the server kept sending while paused: $(sent) of $packed bytes"
sleep 3
[ "$(sent)" = "$settled" ] || fail "the server sent $(( $(sent) - settled )) bytes in 3 s of pause"
[ "$settled" -lt "$packed" ] || fail "the whole release came before the pause held: $settled of $packed bytes"
# Away from the button, so that the screenshot shows it as it stands.
xdotool mousemove --window "$win" 210 240
wait_controls "$win" resume "$tmp/shots/8-paused.png"
echo "pause: the server sent nothing for 3 s, $settled of $packed bytes"

# A speed chosen is kept at once, in bytes a second.
settings_with() { printf '{\n  "download_limit": %s,\n  "sa": "%s"\n}' "$1" "$sa"; }
wait_settings() {
  for _ in $(seq 50); do settings_with "$1" | cmp -s - "$launcher_home/settings.json" && return 0; sleep 0.1; done
  fail "settings.json holds $(cat "$launcher_home/settings.json"), not the limit $1"
}
choose_speed "$win" "$SPEED_512K_AT"
wait_settings $((512 << 10))
choose_speed "$win" "$SPEED_10M_AT"
wait_settings $((10 << 20))
echo "speed limit: 512 КБ/с and 10 МБ/с kept in settings.json"

click_control "$win" resume
ready
[ "$(sent)" -gt "$settled" ] || fail "Продолжить brought nothing"
for i in 1 2 3 4 5 6 7 8; do
  cmp -s "$paced/client/audio/bank$i.dat" "$launcher_home/game/audio/bank$i.dat" || fail "audio/bank$i.dat came damaged"
done
"$xclose" "$win"
wait_exit "$launcher_pid" 100
[ "$exit_status" -eq 0 ] || fail "closing gave $exit_status"
launcher_pid=""
echo "resume: the rest came whole, Играть"

for shot in "$tmp"/shots/*.png; do keep_shot "$shot" "$(basename "$shot")"; done
