#!/usr/bin/env bash
# Twenty takes through the program under Xvfb, driven by its keys like a user:
# a new document monitoring the simulated microphone, whose channels 0 to 7
# name every frame (code=on) and which keeps its frame count in a file
# (count=), then twenty times Rec (Alt+Space), 1 to 2 s, Rec again (stops), a
# pause; Save As through the chooser. check_takes then finds every take in the
# file with no frame repeated or skipped, each starting within one device block
# of the frame at which the program took its Rec (the program's debug log
# names that frame).
#   takes_under_xvfb.sh <tervikapp> <check_takes> [takes]
# When the keys reach the program late (a loaded machine), that is reported,
# not judged: the takes are judged against the frames the program took the
# keys at.
set -euo pipefail
app=$1
check=$2
takes=${3:-20}
. "$(dirname "$0")/xvfb_session.sh"
scratch_profile
export TERVIK_SIMULATOR="mic=00A1B2;temp=-5;code=on;src=sine:1k@az0,-20dBFS;tone=off;count=$tmp/count"
export TERVIK_APP=$app TERVIK_TAKES=$takes

xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  set -u
  . "$TERVIK_SESSION"
  # The chooser opens in the working folder: the file name alone is typed.
  cd "$TERVIK_TMP"
  "$TERVIK_APP" ${TERVIK_MONITOR:--monitor} -dbg "$TERVIK_TMP/debug.log" > "$TERVIK_TMP/app.log" 2>&1 &
  pid=$!
  count() { od -An -t d8 -N8 "$TERVIK_TMP/count" 2>/dev/null | tr -d " " || echo 0; }
  wid=$(await_window "New file") || exit 1
  sleep 1
  xdotool windowfocus --sync "$wid"
  sleep 0.3
  : > "$TERVIK_TMP/keys"
  for i in $(seq "$TERVIK_TAKES"); do
    a=$(count); xdotool key --window "$wid" alt+space; b=$(count)
    sleep "1.$((RANDOM % 10))"
    c=$(count); xdotool key --window "$wid" alt+space; d=$(count)
    echo "$a $b $c $d" >> "$TERVIK_TMP/keys"
    sleep 0.5
  done
  xdotool key --window "$wid" ctrl+shift+s
  cw=$(await_chooser) || exit 1
  sleep 0.5
  # The framework'"'"'s own chooser: the file name box along its bottom, the
  # Save button at its bottom right.
  eval "$(xdotool getwindowgeometry --shell "$cw")"
  xdotool mousemove --window "$cw" $((WIDTH / 2)) $((HEIGHT - 64)) click 1
  sleep 0.3
  xdotool key ctrl+a BackSpace
  xdotool type --delay 30 takes.tervik
  sleep 0.3
  xdotool mousemove --window "$cw" $((WIDTH - 56)) $((HEIGHT - 24)) click 1
  quit_program "takes.tervik"
'
saved="$tmp/takes.tervik"
[ -f "$saved" ] || { echo "no saved file"; exit 1; }
log=()
grep -q "^Rec at capture frame" "$tmp/debug.log" 2>/dev/null && log=("$tmp/debug.log")
[ -n "${TERVIK_KEEP:-}" ] && cp "$saved" "$tmp/keys" "$TERVIK_KEEP/"
"$check" "$saved" 48000 512 "$tmp/keys" "${log[@]}"
