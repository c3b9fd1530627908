#!/usr/bin/env bash
# The program itself under Xvfb: it starts with HOME in a temporary folder on the
# simulated microphone and output device, shows its window, quits on request
# (Ctrl+C, the terminal's quit request) and has written its settings there.
#   app_under_xvfb.sh <tervikapp>
set -euo pipefail
app=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run
unset XDG_CONFIG_HOME XDG_CACHE_HOME
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
export TERVIK_SIMULATOR='mic=00A1B2;src=sine:1k@az0,-60dBFS'
export TERVIK_APP=$app TERVIK_TMP=$tmp

xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  set -u
  "$TERVIK_APP" -monitor > "$TERVIK_TMP/app.log" 2>&1 &
  pid=$!
  wid=
  for _ in $(seq 300); do
    wid=$(xdotool search --onlyvisible --name "New file" 2>/dev/null | head -1)
    [ -n "$wid" ] && break
    kill -0 $pid 2>/dev/null || { echo "the program ended before showing its window"; cat "$TERVIK_TMP/app.log"; exit 1; }
    sleep 0.1
  done
  [ -n "$wid" ] || { echo "no window within 30 s"; kill -9 $pid; exit 1; }
  geometry=$(xdotool getwindowgeometry "$wid" | grep Geometry | awk "{print \$2}")
  echo "window $wid, $geometry"
  sleep 1
  kill -INT $pid
  for _ in $(seq 150); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then echo "still running 15 s after the quit request"; kill -9 $pid; exit 1; fi
  wait $pid; rc=$?
  [ $rc -eq 0 ] || { echo "exit status $rc"; cat "$TERVIK_TMP/app.log"; exit 1; }
'
settings=$HOME/.config/Tervik/Tervik.settings
[ -f "$settings" ] || { echo "no settings file at $settings"; exit 1; }
for key in audioDeviceState beamformer orientation LF Presence_f gain tmpFolder; do
  grep -q "name=\"$key\"" "$settings" || { echo "settings lack $key"; cat "$settings"; exit 1; }
done
echo "settings written: $settings"
