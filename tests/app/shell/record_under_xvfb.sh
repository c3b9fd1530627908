#!/usr/bin/env bash
# The program records under Xvfb, driven through its keys and its save chooser
# like a user: a new document monitoring the simulated microphone (a 1 kHz
# sine from the front at -20 dBFS, -5 degrees C, on its own real-pace clock),
# Rec (Alt+Space) once the microphone plays, 5 s, Rec again (stops), Save As
# (Ctrl+Shift+S) into a file typed into the chooser. The saved file is then
# checked (check_recording: 84 channels, 24 bits, 48 kHz, the length, the tone,
# the metadata words), and no temporary file may be left behind.
#   record_under_xvfb.sh <tervikapp> <check_recording>
#
# The length is judged twice:
# - exactly, against the capture frames the program's debug log gives for the
#   take's first frame and its Stop (96 kHz capture, 48 kHz file): within a
#   frame of the file's rate;
# - against the time between the two key presses as this script measured it
#   around its xdotool calls, when the Rec found the microphone playing (the
#   take then begins at the Rec's frame) and the calls took no more than 0.2 s
#   together. A Rec while the microphone is still starting begins the take
#   with the first frames the microphone delivers; that and a loaded machine's
#   slow calls are printed instead.
set -euo pipefail
app=$1
check=$2
. "$(dirname "$0")/xvfb_session.sh"
scratch_profile
overlays=$tmp/cache/Tervik/tmp
export TERVIK_SIMULATOR='mic=00A1B2;temp=-5;src=sine:1k@az0,-20dBFS;tone=off'
export TERVIK_APP=$app

xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  set -u
  . "$TERVIK_SESSION"
  "$TERVIK_APP" -monitor -dbg "$TERVIK_TMP/debug.log" > "$TERVIK_TMP/app.log" 2>&1 &
  pid=$!
  wid=$(await_window "New file") || exit 1
  # A user presses Rec once the meters move: the device start is done.
  for _ in $(seq 600); do
    grep -q "^Device start done" "$TERVIK_TMP/debug.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "^Device start done" "$TERVIK_TMP/debug.log" || fail "the device did not start in 60 s"
  sleep 0.5
  xdotool windowfocus --sync "$wid"
  sleep 0.3
  t0=$(date +%s.%N); xdotool key --window "$wid" alt+space; t1=$(date +%s.%N)
  sleep 5
  t2=$(date +%s.%N); xdotool key --window "$wid" alt+space; t3=$(date +%s.%N)
  echo "$t0 $t1 $t2 $t3" > "$TERVIK_TMP/times"
  sleep 0.5
  xdotool key --window "$wid" ctrl+shift+s
  cw=$(await_chooser) || exit 1
  sleep 0.5
  # The chooser of 600 x 500: its file box, then its Save button.
  xdotool mousemove --window "$cw" 300 436 click 1
  sleep 0.3
  xdotool type --delay 20 "$TERVIK_TMP/take one.tervik"
  xdotool key Return
  sleep 0.3
  xdotool mousemove --window "$cw" 543 475 click 1
  quit_program "take one.tervik"
'
saved="$tmp/take one.tervik"
[ -f "$saved" ] || { echo "no saved file"; exit 1; }
read -r t0 t1 t2 t3 < "$tmp/times"
frame() { sed -n "s/^$1 at capture frame \(-\{0,1\}[0-9]*\)\$/\1/p" "$tmp/debug.log" | head -1; }
rec=$(frame Rec)
from=$(sed -n 's/^Take from capture frame \([0-9]*\)$/\1/p' "$tmp/debug.log" | head -1)
stop=$(frame Stop)
echo "capture frames: Rec ${rec:-none}, take from ${from:-none}, Stop ${stop:-none}"
[ -n "$from" ] && [ -n "$stop" ] || { echo "FAIL the debug log has no take"; cat "$tmp/debug.log"; exit 1; }
exact=$(awk -v a="$from" -v b="$stop" 'BEGIN { printf "%.6f", (b - a) / 96000 }')
"$check" "$saved" 48000 "$exact" "$(awk 'BEGIN { printf "%.6f", 1.5 / 48000 }')"

# Each key reaches the program somewhere between the start and the end of its
# xdotool call: the keys are between t2 - t1 and t3 - t0 apart.
shortest=$(awk -v t1="$t1" -v t2="$t2" 'BEGIN { printf "%.4f", t2 - t1 }')
longest=$(awk -v t0="$t0" -v t3="$t3" 'BEGIN { printf "%.4f", t3 - t0 }')
late=$(awk -v a="$shortest" -v b="$longest" 'BEGIN { printf "%.4f", b - a }')
echo "keys $shortest to $longest s apart; the take is $exact s"
if [ "$rec" != "$from" ]; then
  echo "skip the keys: the Rec found no playing microphone (capture frame $rec); the take began at its first frame"
elif awk -v l="$late" 'BEGIN { exit !(l > 0.2) }'; then
  echo "skip the keys: sending them took $late s"
else
  # Margins: 20 ms for delivering each key, 67 ms for the message thread to take the Rec.
  awk -v x="$exact" -v s="$shortest" -v l="$longest" \
    'BEGIN { exit !(x >= s - 2 / 30 - 0.02 && x <= l + 0.02) }' ||
    { echo "FAIL the take's length against the keys"; exit 1; }
  echo "ok   the take's length against the keys"
fi
[ -d "$overlays" ] || { echo "no temporary folder $overlays"; exit 1; }
left=$(find "$overlays" -name 'tervikapp.tmpfile.*' | wc -l)
[ "$left" -eq 0 ] || { echo "temporary files left behind: $left"; ls -la "$overlays"; exit 1; }
echo "no temporary file left behind"
