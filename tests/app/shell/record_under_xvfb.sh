#!/usr/bin/env bash
# The program records under Xvfb, driven through its keys and its save chooser
# like a user: a new document monitoring the simulated microphone (a 1 kHz
# sine from the front at -20 dBFS, -5 degrees C, on its own real-pace clock),
# Rec (Alt+Space), 5 s, Rec again (stops), Save As (Ctrl+Shift+S) into a file
# typed into the chooser. The saved file is then checked (check_recording: 84
# channels, 24 bits, 48 kHz, the length, the tone, the metadata words), and no
# temporary file may be left behind.
#   record_under_xvfb.sh <tervikapp> <check_recording>
#
# The length is judged against the time between the two key presses as this
# script measured it around its xdotool calls: the recording starts at the first
# timer tick after Rec and ends at the last one before Stop, so it is shorter by
# up to two ticks (67 ms). When the calls themselves took more than 0.2 s
# together (a loaded machine), the length is not judged and the measured delay
# is printed.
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
  "$TERVIK_APP" -monitor > "$TERVIK_TMP/app.log" 2>&1 &
  pid=$!
  wid=$(await_window "New file") || exit 1
  sleep 1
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
# Each key reaches the program somewhere between the start and the end of its
# xdotool call: the keys are between t2 - t1 and t3 - t0 apart.
shortest=$(awk -v t1="$t1" -v t2="$t2" 'BEGIN { printf "%.4f", t2 - t1 }')
longest=$(awk -v t0="$t0" -v t3="$t3" 'BEGIN { printf "%.4f", t3 - t0 }')
late=$(awk -v a="$shortest" -v b="$longest" 'BEGIN { printf "%.4f", b - a }')
echo "keys $shortest to $longest s apart"
if awk -v l="$late" 'BEGIN { exit !(l > 0.2) }'; then
  echo "the length is not judged: sending the keys took $late s"
  expected=$longest
  tolerance=-1
else
  # Recorded: from the first tick after Rec to the last tick before Stop, so up
  # to two ticks shorter than the keys' distance; 20 ms for delivering each key.
  lo=$(awk -v s="$shortest" 'BEGIN { printf "%.4f", s - 2 / 30 - 0.02 }')
  hi=$(awk -v l="$longest" 'BEGIN { printf "%.4f", l + 0.02 }')
  expected=$(awk -v a="$lo" -v b="$hi" 'BEGIN { printf "%.4f", (a + b) / 2 }')
  tolerance=$(awk -v a="$lo" -v b="$hi" 'BEGIN { printf "%.4f", (b - a) / 2 }')
fi
"$check" "$saved" 48000 "$expected" "$tolerance"
[ -d "$overlays" ] || { echo "no temporary folder $overlays"; exit 1; }
left=$(find "$overlays" -name 'tervikapp.tmpfile.*' | wc -l)
[ "$left" -eq 0 ] || { echo "temporary files left behind: $left"; ls -la "$overlays"; exit 1; }
echo "no temporary file left behind"
