#!/usr/bin/env bash
# The window paints its first frame at once, not after the program's start-up;
# the controls of the document window show the program's state, driven like a
# user under Xvfb with xdotool: Monitor clicked off and on, the meters' peak
# marker gone after Monitor goes off, Rec (Alt+Space) on and off, Play (Space)
# on and Stop, the fader dragged to its bottom ("–∞") and double-clicked back
# to 0 dB, the view repainted under a message box, and last Settings in front with a beamformer chosen there (Monitor
# stays on, not struck out). Each state is judged from a picture of the
# window by check_controls against the controls' own renderings; a state is
# awaited (the program repaints on its next message), not assumed.
#   controls_under_xvfb.sh <tervikapp> <check_controls>
# Exit 77 (skipped) with the measured reason when the X server or the program
# is too slow for the pictures to say anything.
set -euo pipefail
app=$1
check=$2
. "$(dirname "$0")/xvfb_session.sh"
scratch_profile
# A loud tone, so that the meters show a bar and a held peak, and noise, so
# that the sound-field view changes from frame to frame.
export TERVIK_SIMULATOR="mic=00A1B2;temp=-5;src=sine:1k@az0,-6dBFS;src=noise@az40,el10,-20dBFS"
export TERVIK_APP=$app TERVIK_CHECK=$check

xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -u
  . "$TERVIK_SESSION"
  "$TERVIK_APP" -monitor > "$TERVIK_TMP/app.log" 2>&1 &
  pid=$!
  wid=$(await_window "New file") || exit 1
  now() { date +%s%N; }
  ms() { echo $(( ($(now) - $1) / 1000000 )); }
  # The pointer off the window: no control is drawn hovered, no tooltip shows.
  away() { xdotool mousemove 1270 1010; }
  shot() { import -window "$wid" "$TERVIK_TMP/shot.png" 2>/dev/null; }

  # The first frame: pictures from the moment the window shows until one is
  # not a single colour. A window that stands blank while the program starts
  # (the live graph is built on the message thread) fails, unless the
  # pictures themselves took long.
  away
  start=$(now)
  first=
  while :; do
    t=$(now)
    colours=$(import -window "$wid" -format "%k" info: 2>/dev/null || echo 0)
    [ -n "$first" ] || first=$(ms "$t")
    [ "$colours" -gt 1 ] && break
    [ "$(ms "$start")" -gt 30000 ] && fail "the window stayed blank for 30 s"
  done
  blank=$(( ($t - $start) / 1000000 ))
  echo "window blank for $blank ms after it showed (one picture took $first ms)"
  if [ "$first" -gt 5000 ]; then
    echo "skipped: one picture of the window took $first ms"; kill -9 $pid; exit 77
  fi
  if [ "$blank" -gt 1500 ]; then
    [ "$first" -gt 1000 ] || fail "the window stood blank for $blank ms after it showed"
    echo "not judged: pictures took $first ms"
  fi
  # Where the controls are, once the window shows its document.
  while :; do
    shot || fail "no picture of the window"
    "$TERVIK_CHECK" "$TERVIK_TMP/shot.png" > "$TERVIK_TMP/where" 2>&1 && break
    [ "$(ms "$start")" -gt 30000 ] && fail "no document in the window within 30 s: $(cat "$TERVIK_TMP/where")"
    sleep 0.2
  done
  where() { awk -v c="$1" "\$1 == \"centre\" && \$2 == c { print \$3, \$4 }" "$TERVIK_TMP/where"; }
  click() { xdotool mousemove --window "$wid" $(where "$1") click 1; away; }

  # Waits up to $limit ms (15 s) for the window to show every expectation;
  # the last judgement is printed. When the state did not show and the first
  # judgement itself came too late to see it (over 3/4 of the limit) or the
  # pictures grew slow (over 3 s each), the run is skipped with those figures.
  expect() {
    local what=$1; shift
    local limit=${limit:-15000}
    local start=$(now) slowest=0 firstJudged= took
    while :; do
      local t=$(now)
      shot || fail "no picture of the window"
      took=$(ms "$t"); [ "$took" -gt "$slowest" ] && slowest=$took
      if "$TERVIK_CHECK" "$TERVIK_TMP/shot.png" "$@" > "$TERVIK_TMP/judged" 2>&1; then
        echo "$what: after $(ms "$start") ms"; grep -v "^centre\|^bottom\|^document\|^area" "$TERVIK_TMP/judged"; return 0
      fi
      [ -n "$firstJudged" ] || firstJudged=$(ms "$start")
      [ "$(ms "$start")" -gt "$limit" ] && break
      sleep 0.2
    done
    cp "$TERVIK_TMP/shot.png" "${TERVIK_KEEP:-$TERVIK_TMP}/failed.png" 2>/dev/null
    if [ "$slowest" -gt 3000 ] || [ "$firstJudged" -gt $((limit * 3 / 4)) ]; then
      echo "skipped at \"$what\": the first judgement came after $firstJudged ms of $limit, pictures took up to $slowest ms"
      cat "$TERVIK_TMP/judged"; kill -9 $pid; exit 77
    fi
    fail "$what: not shown within $limit ms: $(cat "$TERVIK_TMP/judged")"
  }

  # A state that lasts a few seconds and starts once the program has built
  # what it needs (playback: up to seconds on a loaded machine): pictures
  # taken back to back for $2 ms, then judged in order until one shows it.
  # Skipped with the figures when it did not show and the pictures grew slow
  # (over 3 s each), as in expect.
  seen() {
    local what=$1 span=$2; shift 2
    local start=$(now) n=0 slowest=0 took t
    while [ "$(ms "$start")" -lt "$span" ]; do
      t=$(now)
      shot || fail "no picture of the window"
      took=$(ms "$t"); [ "$took" -gt "$slowest" ] && slowest=$took
      cp "$TERVIK_TMP/shot.png" "$TERVIK_TMP/burst-$n.png"; n=$((n + 1))
      sleep 0.1
    done
    for i in $(seq 0 $((n - 1))); do
      if "$TERVIK_CHECK" "$TERVIK_TMP/burst-$i.png" "$@" > "$TERVIK_TMP/judged" 2>&1; then
        echo "$what: in picture $((i + 1)) of $n over $span ms"; grep -v "^centre\|^bottom\|^document\|^area" "$TERVIK_TMP/judged"
        return 0
      fi
    done
    if [ "$slowest" -gt 3000 ]; then
      echo "skipped at \"$what\": in none of $n pictures over $span ms, pictures took up to $slowest ms"
      cat "$TERVIK_TMP/judged"; kill -9 $pid; exit 77
    fi
    fail "$what: in none of $n pictures over $span ms: $(cat "$TERVIK_TMP/judged")"
  }

  xdotool windowfocus --sync "$wid"
  expect "monitoring at start" monitor=on rec=off play=disabled stop=off fader=unity
  expect "meters while monitoring" meters=peak
  click monitor
  expect "Monitor clicked off" monitor=off
  # The held peak falls back after its 2 s although no block feeds the meters.
  expect "peak marker after Monitor off" meters=quiet
  click monitor
  expect "Monitor clicked on" monitor=on

  xdotool key --window "$wid" alt+space
  expect "recording" rec=on monitor=on
  sleep 8
  xdotool key --window "$wid" alt+space
  expect "recording stopped" rec=off play=off

  # From the start of the recording (the bar stands at its end): about 10 s
  # of play once playback is built; Stop ends it (Space again could start a
  # play that had already ended).
  xdotool key --window "$wid" ctrl+Left
  xdotool key --window "$wid" space
  seen "playing" 12000 play=on rec=off monitor=off
  click stop
  expect "playing stopped" play=off

  click monitor
  expect "Monitor clicked on again" monitor=on

  # The save question of Close (Ctrl+W) in front: the part of the view it
  # leaves uncovered (the top fifth) goes on changing, as it does without it.
  read -r vx vy vw vh < <(awk "\$1 == \"area\" && \$2 == \"view\" { print \$3, \$4, \$5, \$6 }" "$TERVIK_TMP/where")
  top="${vw}x$((vh / 5))+$vx+$vy"
  # Pixels of the view'"'"'s top that changed from a first picture to one taken
  # 1 s later, or to one of up to $1 more each a second later until one differs:
  # a busy machine may repaint late, but a view that repaints at all does.
  changed() {
    local tries=${1:-1} d=0
    shot; convert "$TERVIK_TMP/shot.png" -crop "$top" +repage "$TERVIK_TMP/v1.png"
    for _ in $(seq "$tries"); do
      sleep 1
      shot; convert "$TERVIK_TMP/shot.png" -crop "$top" +repage "$TERVIK_TMP/v2.png"
      d=$(compare -metric AE "$TERVIK_TMP/v1.png" "$TERVIK_TMP/v2.png" null: 2>&1 || true)
      [ "$d" != 0 ] && break
    done
    echo "$d"
  }
  without=$(changed)
  # Through the server (no --window): with --window xdotool may send the
  # release to a window that no longer has the focus once the question shows,
  # leaving Ctrl+W down in the server, repeating, and Ctrl on the drags below.
  xdotool windowfocus --sync "$wid"
  xdotool key ctrl+w
  box=$(await_window "^Tervik$") || exit 1
  sleep 0.5
  with=$(changed 15)
  echo "view pixels changed: $without in 1 s without the question, $with under it (within 15 s)"
  if [ "$without" = 0 ]; then
    echo "not judged: the view did not change without the question either"
  elif [ "$with" = 0 ]; then
    fail "the window behind the question is not repainted"
  fi
  # Cancel, the last of its three buttons along its bottom (keys reach a box
  # unreliably without a window manager).
  eval "$(xdotool getwindowgeometry --shell "$box")"
  xdotool mousemove --window "$box" $((WIDTH * 3 / 4)) $((HEIGHT - 38)) click 1
  away
  for _ in $(seq 200); do xdotool search --onlyvisible --name "^Tervik$" >/dev/null 2>&1 || break; sleep 0.1; done
  xdotool search --onlyvisible --name "^Tervik$" >/dev/null 2>&1 && fail "the question did not close on Cancel within 20 s"
  xdotool windowfocus --sync "$wid"
  sleep 0.3

  # The fader: dragged below its bottom, then double-clicked.
  read -r fx fy < <(where fader)
  fb=$(awk "\$1 == \"bottom\" { print \$3 }" "$TERVIK_TMP/where")
  xdotool mousemove --window "$wid" "$fx" "$fy" mousedown 1 mousemove --window "$wid" "$fx" $((fb + 40)) mouseup 1
  away
  expect "fader at its bottom" fader=bottom
  xdotool mousemove --window "$wid" "$fx" "$fy" click --repeat 2 --delay 60 1
  away
  expect "fader double-clicked" fader=unity

  # Settings in front, a beamformer chosen in its configuration panel: the
  # document window behind keeps showing monitoring on.
  xdotool key --window "$wid" ctrl+comma
  sw=$(await_window "^Settings$") || exit 1
  sleep 0.5
  # The first beamformer of the panel (its top left).
  xdotool mousemove --window "$sw" 55 165 click 1
  sleep 0.5
  away
  [ -n "${TERVIK_KEEP:-}" ] && import -window "$sw" "$TERVIK_KEEP/settings.png"
  expect "Monitor with Settings in front" monitor=on

  kill -9 $pid 2>/dev/null
  exit 0
'
