#!/usr/bin/env bash
# The application's windows on one screen, driven only as a user drives them:
# the command line, the settings file it reads at start, key presses and
# clicks (xdotool). tools/screenshots runs it under Xvfb once per screen size.
#
#   desktop.sh SCREEN       SCREEN names the screen in the pictures, e.g. 1280x1024
#
# The X server must keep its atoms between clients (Xvfb -noreset): the
# framework marks a window's resizability only in an atom a window manager
# would have made, and this script makes it.
#
# Environment: TERVIK_APP (the program), TERVIK_OUT (pictures), TERVIK_WORK (a
# folder of its own holding take-01.wav), TERVIK_INDEX (a markdown list that
# gets one line per picture), DISPLAY. HOME and the XDG folders point into
# TERVIK_WORK, so the user's own settings and recordings are never touched.
#
# Pictures (S = SCREEN, F = cardioid, ortf, toa, s222, raw):
#   app-S-F-monitor, app-S-F-off       the document window of a new document
#                                      on that beamformer, Monitor on / off
#   app-S-F-monitor-smallest, ...-off-smallest
#                                      the same window made as small as it lets
#                                      itself be made (see `smallest`)
#   screen-S-F                         the whole screen with Monitor on
#   app-S-recording, screen-S-recording  3 s into a recording
#   screen-S-messagebox, messagebox-S  Close on that unsaved recording: the
#                                      question in front of the window
#   screen-S-recovery, recovery-S      the next start: the recovery box
#   settings-S, screen-S-settings, settings-S-smallest   Settings (Ctrl+,)
#   export-chooser-S, screen-S-export-chooser, export-S, screen-S-export, export-S-smallest
#                                      Export (Ctrl+E) of take-01.wav: its file
#                                      chooser, then the export window
#   about-S, screen-S-about            About (Help menu)
#   firmware-S, screen-S-firmware, firmware-S-smallest
#                                      Firmware update (File menu), its server a
#                                      local one offering versions 1.2 and 1.1
# A window that does not appear is reported and its pictures are skipped; the
# run goes on and ends with status 1.
set -uo pipefail
screen=$1
out=$TERVIK_OUT
work=$TERVIK_WORK
index=$TERVIK_INDEX
status=0
pid=
wid=

export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/.cache" TMPDIR="$work"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME/Tervik"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
export TERVIK_SIMULATOR="mic=00A1B2;temp=21;src=noise@az40,el10,-60dBFS;src=sine:250@az-120,-72dBFS;diffuse=-97dBFS;noise=-105dBFS"

# A firmware server of its own on a free local port: the version list, so that
# the Firmware window never reaches out of the machine.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$port" > "$work/firmware-server.log" 2>&1 <<'PY' &
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'[{"version": 258}, {"version": 257}]' if "listversions" in self.path else b""
        self.send_response(200 if body else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
server=$!
# The framework writes a window's resizability (the Motif hints) only when the
# hints' atom exists, which a window manager makes; there is none here.
xprop -root -f _MOTIF_WM_HINTS 32c -set _MOTIF_WM_HINTS 0
trap 'kill $server 2>/dev/null; [ -n "$pid" ] && kill -9 $pid 2>/dev/null' EXIT

# The settings file the program reads at start: the simulated output device with
# `channels` outputs, the monitor's beamformer and orientation, the local
# firmware server. Written before every start, so that a size or place the
# previous run stored does not carry over.
settings() { # beamformer, orientation, output channels
  local mask
  mask=$(printf '1%.0s' $(seq "$3"))
  cat > "$XDG_CONFIG_HOME/Tervik/Tervik.settings" <<XML
<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="audioDeviceState" val="&lt;DEVICESETUP deviceType=&quot;Tervik simulator&quot; audioOutputDeviceName=&quot;Tervik simulated output&quot; audioInputDeviceName=&quot;&quot; audioDeviceRate=&quot;48000.0&quot; audioDeviceBufferSize=&quot;512&quot; audioDeviceOutChans=&quot;$mask&quot;/&gt;"/>
  <VALUE name="beamformer" val="$1"/>
  <VALUE name="orientation" val="$2"/>
  <VALUE name="firmwareServer" val="http://127.0.0.1:$port"/>
</PROPERTIES>
XML
}

. "$(dirname "$0")/xwait.sh"

fail() {
  echo "tools/screenshots ($screen): $*" >&2
  echo "- ($screen) MISSING: $*" >> "$index"
  status=1
}

# The pointer to the screen's bottom right corner, away from every window: a
# pointer resting on a control lights it or, after a moment, opens its
# tooltip, which a picture may catch before the tooltip has painted.
pointer_away() {
  xdotool mousemove $((${screen%x*} - 1)) $((${screen#*x} - 1))
}

# Starts the program on `title`'s window: sets pid and wid (empty on failure).
start() { # log name, title pattern, arguments...
  local log=$1 title=$2
  shift 2
  "$TERVIK_APP" "$@" > "$work/$screen-$log.log" 2>&1 &
  pid=$!
  wid=$(window "$title")
  if [ -z "$wid" ]; then
    fail "no window \"$title\" for $log (log: $work/$screen-$log.log)"
    stop
    return 1
  fi
  pointer_away
}

# Ends the program; an unsaved recording makes a quit ask first, so after a
# grace period it is killed. Temporary recordings stay unless `clean`.
stop() { # [clean]
  [ -n "$pid" ] || return 0
  kill -INT "$pid" 2>/dev/null
  for _ in $(seq 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=
  if [ "${1:-}" = clean ]; then rm -f "$XDG_CACHE_HOME"/Tervik/tmp/tervikapp.tmpfile.*; fi
}

size() { identify -format '%wx%h' "$out/$1.png" 2>/dev/null; }

# One picture of window `w` (or "root": the whole screen) and its index line.
grab() { # window, picture name, what it shows
  if import -window "$1" "$out/$2.png" 2>> "$work/import.log"; then
    echo "- \`$2.png\` ($(size "$2")): $3" >> "$index"
  else
    fail "cannot take $2 (window $1)"
  fi
}

# Where window `w` is on the screen, as "WxH+X+Y", and whether it lies whole
# on the screen.
placement() { # window
  local X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$1")"
  local sw=${screen%x*} sh=${screen#*x} where="${WIDTH}x${HEIGHT}+$X+$Y"
  if [ "$X" -lt 0 ] || [ "$Y" -lt 0 ] || [ $((X + WIDTH)) -gt "$sw" ] || [ $((Y + HEIGHT)) -gt "$sh" ]; then
    echo "at $where, NOT wholly on the ${screen} screen"
  else
    echo "at $where, wholly on the screen"
  fi
}

# Makes window `w` as small as it lets itself be made, as a user dragging its
# corner all the way in would: nothing for a window that tells the window
# manager it is not resizable; its published minimum size when it has one;
# otherwise 1x1 is asked for and the window keeps what it keeps. Prints how,
# for the index; status 1 when the window is not resizable.
smallest() { # window
  local motif flags functions min
  motif=$(xprop -id "$1" _MOTIF_WM_HINTS 2>/dev/null | sed -n 's/.*= *//p')
  if [ -n "$motif" ]; then
    flags=$(echo "$motif" | cut -d, -f1)
    functions=$(echo "$motif" | cut -d, -f2)
    if (( flags & 1 )) && ! (( functions & 2 )); then
      echo "not resizable"
      return 1
    fi
  fi
  min=$(xprop -id "$1" WM_NORMAL_HINTS 2>/dev/null |
    sed -n 's/.*program specified minimum size: \([0-9]*\) by \([0-9]*\).*/\1 \2/p')
  if [ -n "$min" ]; then
    xdotool windowsize "$1" $min
    echo "resized to its published minimum ${min/ /x}"
  else
    xdotool windowsize "$1" 1 1
    echo "publishes no minimum size: 1x1 asked for"
  fi
  settle "$1" > /dev/null
}

# The document window of a new document on each beamformer family, Monitor on
# and off: the window, the whole screen (Monitor on), and the window at its
# smallest. Each window is taken once the meters have had a few seconds of sound.
families=(
  "cardioid|Cardioid|vertical|1|virtual microphone Cardioid"
  "ortf|ORTF close-spaced stereo|vertical|2|pair ORTF close-spaced stereo"
  "toa|Ambisonics 3rd order|vertical|16|Ambisonics 3rd order (16 channels)"
  "s222|Surround 22.2|vertical|24|Surround 22.2 (24 channels)"
  "raw|Raw array input|undefined|84|the raw array (84 channels)"
)
for family in "${families[@]}"; do
  IFS='|' read -r tag beamformer orientation channels what <<< "$family"
  for monitor in monitor off; do
    settings "$beamformer" "$orientation" "$channels"
    args=()
    [ "$monitor" = monitor ] && args=(-monitor)
    start "$tag-$monitor" "New file" "${args[@]}" || continue
    state="Monitor on"
    [ "$monitor" = off ] && state="Monitor off (started without -monitor)"
    moving=
    [ "$monitor" = monitor ] && moving=moving
    first=
    [ "$tag" = cardioid ] && first="app-$screen-$tag-$monitor-mapped"
    settled=$(settle "$wid" "$moving" ${first:+"$out/$first.png"})
    [ -n "$first" ] && [ -f "$out/$first.png" ] &&
      echo "- \`$first.png\` ($(size "$first")): the window of the next line as first taken, at once after it was mapped (this run)" >> "$index"
    grab "$wid" "app-$screen-$tag-$monitor" "document window, new document, $what, $state, $(placement "$wid"); $settled"
    [ "$monitor" = monitor ] && grab root "screen-$screen-$tag" "whole $screen screen: the document window on $what, Monitor on"
    how=$(smallest "$wid") &&
      grab "$wid" "app-$screen-$tag-$monitor-smallest" "document window, $what, $state, at its smallest: $how"
    [ "$how" = "not resizable" ] &&
      echo "- (no \`app-$screen-$tag-$monitor-smallest.png\`: the window is not resizable, its smallest size is the one above)" >> "$index"
    stop clean
  done
done

# A recording: Rec is Alt+Space. Then Close (Ctrl+W) on the unsaved recording
# asks first; two pictures of the screen 1 s apart tell whether the window
# behind the box still repaints. The program is then killed, which leaves the
# temporary recording for the next start to recover.
settings Cardioid vertical 1
rm -f "$XDG_CACHE_HOME"/Tervik/tmp/tervikapp.tmpfile.*
if start recording "New file" -monitor; then
  settle "$wid" moving > /dev/null
  xdotool windowfocus --sync "$wid"
  sleep 0.5
  xdotool key --window "$wid" alt+space
  sleep 3
  grab "$wid" "app-$screen-recording" "document window 3 s into a recording (Cardioid, Monitor on), $(placement "$wid")"
  grab root "screen-$screen-recording" "whole $screen screen during that recording"
  xdotool key --window "$wid" ctrl+w
  box=$(window "^Tervik$" 30)
  if [ -n "$box" ]; then
    settle "$box" > /dev/null
    grab root "screen-$screen-messagebox" "whole $screen screen: Close on the unsaved recording, the question box in front of the recording window"
    import -window root "$work/behind.png"
    sleep 1
    import -window root "$work/behind-later.png"
    changed=$(compare -metric AE "$work/behind.png" "$work/behind-later.png" null: 2>&1 || true)
    grab "$box" "messagebox-$screen" "the question box alone, $(placement "$box"); pixels of the screen that changed in the second after the picture above (meters behind the box repainting): $changed"
  else
    fail "no question box after Close on the recording"
  fi
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  pid=

  # The next start finds the temporary recording and says so.
  if start recovery "Recovered file|New file"; then
    box=$(window "^Tervik$" 30)
    if [ -n "$box" ]; then
      settled=$(settle "$box")
      grab "$box" "recovery-$screen" "the recovery box at the next start, $(placement "$box"); $settled"
      grab root "screen-$screen-recovery" "whole $screen screen at that start: the recovery box and the recovered document"
    else
      fail "no recovery box at the start after a killed recording"
    fi
  fi
  stop clean
fi

# Settings (Ctrl+,), About (Help menu: its last item) and Firmware update
# (File menu: the item above Exit), each over a monitoring document window.
# The menus are the window's own menu bar: File at x 18, Help at x 80, y 10.
shell_window() { # picture name, title, what, keys...
  local name=$1 title=$2 what=$3
  shift 3
  settings Cardioid vertical 1
  start "$name" "New file" -monitor || return
  settle "$wid" moving > /dev/null
  xdotool windowfocus --sync "$wid"
  sleep 0.5
  if [ "$1" = menu ]; then
    # The open menu is a window of its own, named "menu".
    # A click the busy program lost is given again.
    xdotool mousemove --window "$wid" "$2" 10 click 1
    if [ -z "$(window "^menu$" 5)" ]; then
      xdotool mousemove --window "$wid" "$2" 10 click 1
      [ -n "$(window "^menu$" 10)" ] || { fail "no menu at x $2 of the menu bar"; stop clean; return; }
    fi
    sleep 0.3
    shift 2
  fi
  xdotool key --delay 150 "$@"
  pointer_away
  local shell
  shell=$(window "$title" 30)
  if [ -z "$shell" ]; then
    fail "no window \"$title\" after $*"
    stop clean
    return
  fi
  local settled
  settled=$(settle "$shell")
  grab "$shell" "$name-$screen" "$what, $(placement "$shell"); $settled"
  grab root "screen-$screen-$name" "whole $screen screen: $what in front of the document window"
  local how width height
  read -r width height < <(xdotool getwindowgeometry "$shell" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
  how=$(smallest "$shell") && grab "$shell" "$name-$screen-smallest" "$what at its smallest: $how"
  # Back to its size, then Esc: the window should close.
  xdotool windowsize "$shell" "$width" "$height"
  xdotool windowfocus --sync "$shell"
  # To the focused window, not --window: a window that closes on the key
  # press makes xdotool fail on the release, and the next program's menu bar
  # then ignores its first clicks.
  xdotool key Escape
  local closed=
  for _ in $(seq 50); do
    [ -z "$(window "$title" 0)" ] && { closed=yes; break; }
    sleep 0.1
  done
  [ -n "$closed" ] || echo "- ($screen) $what: still open 5 s after Esc" >> "$index"
  stop clean
}
# Export (Ctrl+E) of the opened recording: the file chooser, then the export
# window a second after the name was given.
settings Cardioid vertical 1
if start export "take-01.wav" -monitor "$work/take-01.wav"; then
  settle "$wid" moving > /dev/null
  xdotool windowfocus --sync "$wid"
  sleep 0.5
  xdotool key --window "$wid" ctrl+e
  chooser=$(window "^Tervik export$" 30)
  if [ -n "$chooser" ]; then
    settled=$(settle "$chooser")
    grab "$chooser" "export-chooser-$screen" "Export's file chooser for take-01.wav, $(placement "$chooser"); $settled"
    grab root "screen-$screen-export-chooser" "whole $screen screen: that chooser in front of the document window"
    rm -f "$work/exported-$screen.wav"
    # The name field: the chooser's last row but one, 63 px above its bottom.
    eval "$(xdotool getwindowgeometry --shell "$chooser")"
    xdotool mousemove --window "$chooser" $((WIDTH / 2)) $((HEIGHT - 63)) click 1
    xdotool key --window "$chooser" ctrl+a
    xdotool type --window "$chooser" --delay 10 "$work/exported-$screen.wav"
    # Save: the button in its bottom right corner (Return in the field does not press it).
    xdotool mousemove --window "$chooser" $((WIDTH - 57)) $((HEIGHT - 25)) click 1
    pointer_away
    exporting=$(window "^Export$" 30)
    if [ -n "$exporting" ]; then
      sleep 1
      grab "$exporting" "export-$screen" "the export window 1 s after the name was given (take-01.wav, 12.5 s, Cardioid), $(placement "$exporting")"
      grab root "screen-$screen-export" "whole $screen screen: the export window in front of the document window"
      how=$(smallest "$exporting") && grab "$exporting" "export-$screen-smallest" "the export window at its smallest: $how"
    else
      fail "no export window after the chooser (log: $work/$screen-export.log)"
    fi
  else
    fail "no file chooser after Ctrl+E"
  fi
fi
stop clean

shell_window settings "^Settings$" "Settings" ctrl+comma
shell_window about "^About$" "About" menu 80 Up Return
shell_window firmware "^Firmware update$" "Firmware update on a local server offering 1.2 and 1.1" menu 18 Up Up Return

exit $status
