#!/usr/bin/env bash
# One owner per temporary recording and one instance per user, the real
# program under Xvfb on the simulated microphone. The first instance starts
# with $XDG_RUNTIME_DIR set and records; while it records:
#   1. a second launch without $XDG_RUNTIME_DIR (another terminal) hands its
#      command line over and ends: no second instance, no "Recovered file";
#   2. an instance of another session (another home, the same temporary folder
#      chosen in its settings) runs on its own: it neither offers nor deletes
#      the live recording;
#   3. a later launch's "-dbg FILE" is ignored: FILE is not touched;
#   4. one socket message of 10,000 paths gives one message box, and the
#      instance's memory stays bounded;
#   5. a peer that sends half a message and stalls does not hold up the next
#      launch.
# The live recording exists and grows throughout. Figures are printed on
# lines starting "figures:"; every check that fails is reported, and the
# script fails when any did.
#   app_single_instance.sh <tervikapp>
set -uo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run
unset XDG_CONFIG_HOME XDG_CACHE_HOME TMPDIR
mkdir -p "$HOME/.config/Tervik" "$tmp/other/.config/Tervik" && mkdir -m 700 "$XDG_RUNTIME_DIR"
device='<VALUE name="audioDeviceState" val="&lt;DEVICESETUP deviceType=&quot;Tervik simulator&quot; audioOutputDeviceName=&quot;Tervik simulated output&quot; audioInputDeviceName=&quot;&quot; audioDeviceRate=&quot;48000.0&quot; audioDeviceBufferSize=&quot;512&quot; audioDeviceOutChans=&quot;11&quot;/&gt;"/>'
printf '<?xml version="1.0" encoding="UTF-8"?>\n\n<PROPERTIES>\n  %s\n</PROPERTIES>\n' "$device" \
  > "$HOME/.config/Tervik/Tervik.settings"
# The other session's settings choose the first one's temporary folder.
printf '<?xml version="1.0" encoding="UTF-8"?>\n\n<PROPERTIES>\n  %s\n  <VALUE name="tmpFolder" val="%s"/>\n</PROPERTIES>\n' \
  "$device" "$HOME/.cache/Tervik/tmp" > "$tmp/other/.config/Tervik/Tervik.settings"
export TERVIK_SIMULATOR='mic=00A1B2;temp=21;src=sine:250@az0,-20dBFS'
export TERVIK_APP=$app TERVIK_TMP=$tmp TERVIK_HERE=$here

xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  set -u
  failures=0
  fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
  cd "$TERVIK_TMP"
  folder=$HOME/.cache/Tervik/tmp
  window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
  windows() { xdotool search --onlyvisible --name "$1" 2>/dev/null | wc -l; }
  waitWindow() { local w=; for _ in $(seq "${2:-300}"); do w=$(window "$1"); [ -n "$w" ] && break; sleep 0.1; done; echo "$w"; }
  size() { stat -c %s "$1" 2>/dev/null || echo 0; }
  rss() { awk "/^$2:/ { print \$2 }" /proc/$1/status; }
  now() { date +%s%N; }

  "$TERVIK_APP" > first.log 2>&1 &
  first=$!
  wid=$(waitWindow "New file")
  [ -n "$wid" ] || { echo "no window"; cat first.log; kill -9 $first; exit 1; }
  sleep 1
  xdotool windowfocus --sync "$wid"
  xdotool key --window "$wid" alt+space
  overlay=
  for _ in $(seq 100); do overlay=$(ls "$folder"/tervikapp.tmpfile.* 2>/dev/null | head -1); [ -n "$overlay" ] && break; sleep 0.02; done
  [ -n "$overlay" ] || { echo "Rec wrote no temporary file within 2 s"; cat first.log; kill -9 $first; exit 1; }
  sleep 1
  echo "recording into $(basename "$overlay")"

  # 1. A second launch from a terminal without XDG_RUNTIME_DIR.
  t0=$(now)
  env -u XDG_RUNTIME_DIR "$TERVIK_APP" > second.log 2>&1 &
  second=$!
  for _ in $(seq 100); do kill -0 $second 2>/dev/null || break; sleep 0.1; done
  if kill -0 $second 2>/dev/null; then
    fail "a launch without XDG_RUNTIME_DIR did not find the running instance: it runs as a second one"
    recovered=$(waitWindow "Recovered file" 50)
    echo "figures: second launch without XDG_RUNTIME_DIR: still running after 10 s, \"Recovered file\" windows: $(windows "Recovered file")"
    # What its box advises: close the recovered file without saving.
    if [ -n "$recovered" ]; then
      fail "the second instance offers the live recording as \"Recovered file\""
      # Its information box, then the quit'"'"'s save question: "Don'"'"'t save".
      box=$(window "^Tervik$"); [ -n "$box" ] && { xdotool windowfocus --sync "$box" 2>/dev/null; xdotool key Return; sleep 0.5; }
      kill -INT $second; sleep 1
      box=$(window "^Tervik$"); [ -n "$box" ] && { xdotool windowfocus --sync "$box" 2>/dev/null; xdotool key Tab Return; sleep 1; }
      [ -f "$overlay" ] || echo "figures: \"Don'"'"'t save\" in the second instance deleted the live recording"
    fi
    kill -9 $second 2>/dev/null; wait $second 2>/dev/null
  else
    wait $second; rc=$?
    echo "figures: second launch without XDG_RUNTIME_DIR handed over and ended in $(( ($(now) - t0) / 1000000 )) ms (status $rc)"
    [ $rc -eq 0 ] || fail "the second launch ended with status $rc"
    [ -z "$(window "Recovered file")" ] || fail "a \"Recovered file\" window appeared"
  fi
  [ -f "$overlay" ] || fail "the live recording was deleted"

  # 2. Another session: another home, the same temporary folder.
  before=$(size "$overlay")
  env -u XDG_RUNTIME_DIR HOME="$TERVIK_TMP/other" "$TERVIK_APP" > third.log 2>&1 &
  third=$!
  w3=
  for _ in $(seq 300); do
    w3=$(xdotool search --onlyvisible --pid $third 2>/dev/null | head -1)
    [ -n "$w3" ] && break
    kill -0 $third 2>/dev/null || break
    sleep 0.1
  done
  sleep 2
  offered=$(windows "Recovered file")
  echo "figures: instance of another session on the same temporary folder: \"Recovered file\" windows $offered"
  [ "$offered" -eq 0 ] || fail "the other session offers the live recording"
  kill -INT $third 2>/dev/null
  for _ in $(seq 100); do kill -0 $third 2>/dev/null || break; sleep 0.1; done
  if kill -0 $third 2>/dev/null; then
    # It asks about the recording it took: "Don'"'"'t save", as its box advises.
    box=$(window "^Tervik$"); [ -n "$box" ] && { xdotool windowfocus --sync "$box" 2>/dev/null; xdotool key Tab Return; sleep 1; }
    kill -9 $third 2>/dev/null
  fi
  wait $third 2>/dev/null
  [ -f "$overlay" ] || fail "the other session deleted the live recording"
  sleep 1
  after=$(size "$overlay")
  echo "figures: live recording $before -> $after bytes across the other session"
  [ "$after" -gt "$before" ] || fail "the live recording stopped growing"

  # 3. -dbg from a later launch.
  victim=$TERVIK_TMP/victim.txt
  echo "the user'"'"'s own file" > "$victim"
  sum=$(md5sum < "$victim")
  "$TERVIK_APP" -dbg "$victim" -dbglevel 3 > fourth.log 2>&1
  sleep 1
  if [ "$(md5sum < "$victim")" = "$sum" ]; then echo "figures: -dbg from a later launch: the file is untouched"
  else fail "-dbg from a later launch overwrote the file ($(size "$victim") bytes now)"; fi

  # 4. 10,000 paths in one message, straight to the socket.
  socket=$HOME/.cache/Tervik/run/tervik-app.socket
  [ -S "$socket" ] || socket=$XDG_RUNTIME_DIR/tervik-app.socket
  rss0=$(rss $first VmRSS)
  boxes0=$(windows "^Tervik$")
  python3 - "$socket" <<PY
import socket, struct, sys
text = " ".join("\"/nonexistent/%d\"" % i for i in range(10000)).encode()
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(b"TVK1" + struct.pack("=I", len(text)) + text)
s.settimeout(20)
try:
    print("answer:", s.recv(1))
except Exception as e:
    print("no answer:", e)
PY
  for t in 2 5 10; do
    sleep $((t == 2 ? 2 : t == 5 ? 3 : 5))
    kill -0 $first 2>/dev/null || { fail "the instance died"; break; }
    echo "figures: 10,000 paths, after ${t} s: message boxes $(( $(windows "^Tervik$") - boxes0 )), RSS $rss0 -> $(rss $first VmRSS) kB (peak $(rss $first VmHWM) kB)"
  done
  boxes=$(( $(windows "^Tervik$") - boxes0 ))
  [ "$boxes" -eq 1 ] || fail "$boxes message boxes for one message"
  grown=$(( $(rss $first VmRSS) - rss0 ))
  [ "$grown" -lt 200000 ] || fail "RSS grew by $grown kB"
  # Close the box (Return on it).
  for b in $(xdotool search --onlyvisible --name "^Tervik$" 2>/dev/null | head -5); do xdotool windowfocus --sync "$b" 2>/dev/null; xdotool key Return; sleep 0.3; done

  # 5. A peer that sends half a message and stalls; a launch meanwhile.
  python3 - "$socket" > slow.log 2>&1 <<PY &
import socket, struct, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(b"TVK1" + struct.pack("=I", 100) + b"\"/half")
t0 = time.monotonic()
print("sent", flush=True)
s.settimeout(30)
try:
    data = s.recv(1)
    print("closed after %.2f s (%r)" % (time.monotonic() - t0, data))
except Exception as e:
    print("still open after %.2f s: %s" % (time.monotonic() - t0, e))
PY
  slow=$!
  for _ in $(seq 100); do grep -q "^sent" slow.log && break; sleep 0.05; done
  t0=$(now)
  "$TERVIK_APP" "$TERVIK_TMP/none.wav" > fifth.log 2>&1; rc=$?
  handover=$(( ($(now) - t0) / 1000000 ))
  wait $slow
  echo "figures: a launch while a peer stalls handed over in $handover ms (status $rc); the stalled peer: $(grep -v "^sent" slow.log)"
  [ $rc -eq 0 ] || fail "the launch behind a stalled peer ended with status $rc"
  grep -q "^closed" slow.log || fail "the stalled peer was never dropped"
  for b in $(xdotool search --onlyvisible --name "^Tervik$" 2>/dev/null | head -5); do xdotool windowfocus --sync "$b" 2>/dev/null; xdotool key Return; sleep 0.3; done

  last=$(size "$overlay")
  sleep 1
  [ "$(size "$overlay")" -gt "$last" ] || fail "the live recording stopped growing"
  kill -9 $first 2>/dev/null; wait $first 2>/dev/null
  echo "failures: $failures"
  [ $failures -eq 0 ]
'
