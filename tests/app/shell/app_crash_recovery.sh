#!/usr/bin/env bash
# Crash recovery end to end, the real program under Xvfb on the simulated
# microphone: record about 3 s, Ctrl+C (which must ask, not quit), kill -9,
# start again with the same temporary
# folder. The program reopens the recording as "Recovered file"; saved, it
# holds at least the recorded time minus 0.1 s, and what the simulator sent
# for that span (crash_check.py). The recorded time is what was measured, not
# the clock: the frames the microphone had delivered before the kill (its
# count file) from the take's first frame (the program's debug log), so a
# machine too busy to keep the microphone's pace asks for no more than it got.
# Every frame the overlay held at the kill comes back; when the machine held
# the recorder's thread back so far that the overlay was over 0.1 s short of
# the delivered frames, that lag is reported, not judged. Each step waits for
# what it needs (a window, a file), not for a fixed time.
#   app_crash_recovery.sh <tervikapp>
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run
unset XDG_CONFIG_HOME XDG_CACHE_HOME TMPDIR
mkdir -p "$HOME/.config/Tervik" && mkdir -m 700 "$XDG_RUNTIME_DIR"
cat > "$HOME/.config/Tervik/Tervik.settings" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="audioDeviceState" val="&lt;DEVICESETUP deviceType=&quot;Tervik simulator&quot; audioOutputDeviceName=&quot;Tervik simulated output&quot; audioInputDeviceName=&quot;&quot; audioDeviceRate=&quot;48000.0&quot; audioDeviceBufferSize=&quot;512&quot; audioDeviceOutChans=&quot;11&quot;/&gt;"/>
</PROPERTIES>
XML
export TERVIK_SIMULATOR="mic=00A1B2;temp=21;src=sine:250@az0,-20dBFS;count=$tmp/count"
export TERVIK_APP=$app TERVIK_TMP=$tmp TERVIK_CHECK=$here/crash_check.py TERVIK_SESSION=$here/xvfb_session.sh
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  set -u
  . "$TERVIK_SESSION"
  # The chooser opens in the working folder: the file name alone is typed.
  cd "$TERVIK_TMP"
  folder=$HOME/.cache/Tervik/tmp
  window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
  waitWindow() { local w=; for _ in $(seq 300); do w=$(window "$1"); [ -n "$w" ] && break; sleep 0.1; done; echo "$w"; }
  count() { od -An -t d8 -N8 "$TERVIK_TMP/count" 2>/dev/null | tr -d " " || echo 0; }

  "$TERVIK_APP" -dbg "$TERVIK_TMP/debug.log" > "$TERVIK_TMP/first.log" 2>&1 &
  pid=$!
  wid=$(waitWindow "New file")
  [ -n "$wid" ] || { echo "no window"; cat "$TERVIK_TMP/first.log"; kill -9 $pid; exit 1; }
  sleep 1
  xdotool windowfocus --sync "$wid"
  xdotool key --window "$wid" alt+space
  overlay=
  for _ in $(seq 1500); do overlay=$(ls "$folder"/tervikapp.tmpfile.* 2>/dev/null | head -1); [ -n "$overlay" ] && break; sleep 0.02; done
  [ -n "$overlay" ] || { echo "Rec wrote no temporary file within 30 s"; cat "$TERVIK_TMP/first.log"; kill -9 $pid; exit 1; }
  sleep 3
  # Ctrl+C in the terminal asks about the unsaved recording, as Quit does.
  kill -INT $pid
  box=$(waitWindow "^Tervik$")
  kill -0 $pid 2>/dev/null || { echo "Ctrl+C quit without asking"; cat "$TERVIK_TMP/first.log"; exit 1; }
  [ -n "$box" ] || { echo "Ctrl+C showed no save question"; kill -9 $pid; exit 1; }
  [ -f "$overlay" ] || { echo "Ctrl+C removed the recording"; kill -9 $pid; exit 1; }
  echo "Ctrl+C asks before quitting"
  kill -9 $pid
  wait $pid 2>/dev/null
  # The microphone stopped with the program: its count is what it delivered.
  rec=$(sed -n "s/^Take from capture frame \([0-9]*\)$/\1/p" "$TERVIK_TMP/debug.log" | head -1)
  [ -n "$rec" ] || { echo "the debug log names no first frame of the take"; cat "$TERVIK_TMP/debug.log"; exit 1; }
  delivered=$(count)
  recorded=$(( (delivered - rec) * 1000 / 96000 ))
  # What the overlay held at the kill: its header and its length.
  left=$(stat -c %s "$overlay")
  head -c 65536 "$overlay" > "$TERVIK_TMP/killed.head"
  echo "the microphone delivered $((delivered - rec)) frames ($recorded ms) from Rec to kill -9; left: $(basename "$overlay"), $left bytes"

  # The same temporary folder: the recording comes back.
  "$TERVIK_APP" > "$TERVIK_TMP/app.log" 2>&1 &
  pid=$!
  wid=$(waitWindow "Recovered file")
  [ -n "$wid" ] || { echo "no \"Recovered file\" window"; cat "$TERVIK_TMP/app.log"; kill -9 $pid; exit 1; }
  echo "reopened as \"Recovered file\" (window $wid)"
  # The information box first (Return), then Save: the chooser takes the path.
  box=$(waitWindow "^Tervik$")
  [ -n "$box" ] || { echo "no information box within 30 s"; kill -9 $pid; exit 1; }
  # Both come from the same start-up step: with the box shown, no empty document
  # can still be on its way.
  [ -z "$(window "New file")" ] || { echo "an empty document was added beside the recovered one"; kill -9 $pid; exit 1; }
  sleep 0.5
  # Message boxes and choosers are modal: keys go to the focused one (XTEST).
  xdotool windowfocus --sync "$box" 2>/dev/null; xdotool key Return
  for _ in $(seq 100); do [ -z "$(window "^Tervik$")" ] && break; sleep 0.1; done
  [ -z "$(window "^Tervik$")" ] || { echo "the information box did not close within 10 s"; kill -9 $pid; exit 1; }
  saved=$TERVIK_TMP/saved.tervik
  xdotool windowfocus --sync "$wid"
  xdotool key ctrl+s
  chooser=$(await_chooser) || exit 1
  sleep 0.5
  # The framework'"'"'s own chooser (no desktop chooser here): the file name box
  # along its bottom, the Save button at its bottom right.
  eval "$(xdotool getwindowgeometry --shell "$chooser")"
  xdotool mousemove --window "$chooser" $((WIDTH / 2)) $((HEIGHT - 64)) click 1
  sleep 0.3
  xdotool key ctrl+a BackSpace
  xdotool type --delay 30 "$(basename "$saved")"
  sleep 0.3
  xdotool mousemove --window "$chooser" $((WIDTH - 56)) $((HEIGHT - 24)) click 1
  # The window takes the name once the file holds the recording.
  for _ in $(seq 300); do [ -n "$(window "saved.tervik")" ] && break; sleep 0.1; done
  [ -f "$saved" ] || { echo "nothing saved at $saved"; cat "$TERVIK_TMP/app.log"; kill -9 $pid; exit 1; }
  [ -n "$(window "saved.tervik")" ] || { echo "the window does not take the saved file'"'"'s name within 30 s"; kill -9 $pid; exit 1; }
  kill -INT $pid
  for _ in $(seq 150); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  if kill -0 $pid 2>/dev/null; then echo "still running 15 s after the quit request"; kill -9 $pid; exit 1; fi
  [ ! -e "$overlay" ] || { echo "the temporary file is still there after the save"; exit 1; }
  python3 "$TERVIK_CHECK" "$saved" "$(awk "BEGIN { print $recorded / 1000 }")" 250 -20 "$TERVIK_TMP/killed.head" "$left"
'
