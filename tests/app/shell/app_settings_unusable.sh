#!/usr/bin/env bash
# A settings file that cannot be used, the real program under Xvfb: a named
# pipe, a folder, a symbolic link that leads to itself, garbage. Each start
# shows its first window within the bound (measured against a start with a
# good settings file), one message box, and the file set aside as
# "Tervik.settings.unusable-<date>"; on quit the program writes a fresh
# settings file. Figures on lines starting "figures:".
#   app_settings_unusable.sh <tervikapp>
set -uo pipefail
app=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TERVIK_SIMULATOR='mic=00A1B2;src=sine:1k@az0,-60dBFS'
export TERVIK_APP=$app TERVIK_TMP=$tmp
# The bound on the time to the first window, ms: a start takes 1 to 2 s on a
# quiet machine; a hang shows as no window at all.
export TERVIK_BOUND=${TERVIK_BOUND:-30000}

xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  set -u
  failures=0
  fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
  now() { date +%s%N; }
  good='"'"'<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="gain" val="0.5"/>
</PROPERTIES>'"'"'
  for kind in good fifo folder loop garbage; do
    home=$TERVIK_TMP/$kind
    settings=$home/.config/Tervik/Tervik.settings
    mkdir -p "$home/.config/Tervik"
    case $kind in
      good) printf "%s\n" "$good" > "$settings" ;;
      fifo) mkfifo "$settings" ;;
      folder) mkdir "$settings" ;;
      loop) ln -s Tervik.settings "$settings" ;;
      garbage) head -c 3000 /dev/urandom > "$settings" ;;
    esac
    t0=$(now)
    env HOME="$home" XDG_RUNTIME_DIR= "$TERVIK_APP" > "$home/app.log" 2>&1 &
    pid=$!
    wid=
    while [ $(( ($(now) - t0) / 1000000 )) -lt "$TERVIK_BOUND" ]; do
      wid=$(xdotool search --all --onlyvisible --pid $pid --name "New file" 2>/dev/null | head -1)
      [ -n "$wid" ] && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.05
    done
    ms=$(( ($(now) - t0) / 1000000 ))
    if [ -z "$wid" ]; then
      fail "$kind: no window within $ms ms"
      kill -INT $pid 2>/dev/null; sleep 2
      if kill -0 $pid 2>/dev/null; then
        echo "figures: $kind settings: no window after $ms ms; Ctrl+C does not end it"
        kill -9 $pid
      else
        echo "figures: $kind settings: no window after $ms ms; Ctrl+C ended it"
      fi
      wait $pid 2>/dev/null
      continue
    fi
    sleep 0.5
    boxes=$(xdotool search --all --onlyvisible --pid $pid --name "^Tervik$" 2>/dev/null | wc -l)
    aside=$(ls -d "$settings".unusable-* 2>/dev/null | wc -l)
    echo "figures: $kind settings: first window after $ms ms, message boxes $boxes, set aside $aside"
    if [ $kind = good ]; then
      [ "$boxes" -eq 0 ] || fail "good: $boxes message boxes"
    else
      [ "$boxes" -eq 1 ] || fail "$kind: $boxes message boxes"
      [ "$aside" -eq 1 ] || fail "$kind: the file was not set aside"
    fi
    # Quit: the box is closed first, then Ctrl+C quits through the save questions.
    for b in $(xdotool search --all --onlyvisible --pid $pid --name "^Tervik$" 2>/dev/null); do
      xdotool windowfocus --sync "$b" 2>/dev/null; xdotool key Return; sleep 0.3
    done
    kill -INT $pid
    for _ in $(seq 150); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    if kill -0 $pid 2>/dev/null; then fail "$kind: still running 15 s after Ctrl+C"; kill -9 $pid; fi
    wait $pid 2>/dev/null
    [ -f "$settings" ] && [ ! -L "$settings" ] || fail "$kind: no regular settings file written on quit"
  done
  echo "failures: $failures"
  [ $failures -eq 0 ]
'
