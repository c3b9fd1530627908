#!/usr/bin/env bash
# The installed program under Xvfb: cmake --install into a temporary prefix
# puts the program, the desktop entry, the document type, the icon and the
# udev rule in their places; the desktop entry's Exec line starts the program;
# a second launch through it with a document hands the document to the running
# instance (which opens it in a window) and ends; the first quits on Ctrl+Q.
#   app_installed.sh <build dir>
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" > "$tmp/install.log"

fail() { echo "$*"; exit 1; }
for f in bin/tervikapp share/applications/tervik.desktop share/mime/packages/tervik.xml \
         share/icons/hicolor/scalable/apps/tervik.svg lib/udev/rules.d/70-tervik.rules; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
desktop=$prefix/share/applications/tervik.desktop
grep -qx 'Exec=tervikapp %F' "$desktop" || fail "desktop entry: no Exec line with %F"
grep -qx 'MimeType=application/x-tervik;' "$desktop" || fail "desktop entry: no MimeType"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "desktop entry: icon $icon not installed"
if command -v update-mime-database > /dev/null; then
  update-mime-database "$prefix/share/mime" 2> /dev/null
  grep -q '^50:application/x-tervik:\*\.tervik$' "$prefix/share/mime/globs2" || fail "*.tervik is not the document type"
fi
rule=$prefix/lib/udev/rules.d/70-tervik.rules
grep -q 'ATTR{idVendor}=="6666"' "$rule" || fail "udev rule: no flash-mode vendor id"
grep -c 'TAG+="uaccess"' "$rule" | grep -qx 2 || fail "udev rule: uaccess"

# A document to open: 84 channels, 24 bits, 48 kHz, 1 s, saved as .tervik.
doc="$tmp/docs/first take.tervik"
mkdir -p "$tmp/docs"
sox -n -r 48000 -b 24 -c 84 -t wav "$doc" synth 1 sine 440 gain -40

export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run PATH="$prefix/bin:$PATH"
unset XDG_CONFIG_HOME XDG_CACHE_HOME
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
export TERVIK_SIMULATOR='mic=00A1B2;src=sine:1k@az0,-60dBFS'
export TERVIK_TMP=$tmp TERVIK_DOC=$doc TERVIK_DESKTOP=$desktop
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  set -u
  # The Exec line as a desktop runs it: %F becomes the chosen files.
  launch() { local exec; exec=$(sed -n "s/^Exec=//p" "$TERVIK_DESKTOP"); exec=${exec% %F}; exec "$exec" "$@"; }
  window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
  launch > "$TERVIK_TMP/first.log" 2>&1 &
  first=$!
  wid=
  for _ in $(seq 300); do wid=$(window "New file"); [ -n "$wid" ] && break; sleep 0.1; done
  [ -n "$wid" ] || { echo "the first launch showed no window"; cat "$TERVIK_TMP/first.log"; kill -9 $first; exit 1; }
  # The socket lives under the home whatever the session sets (singleinstance.h).
  socket=$HOME/.cache/Tervik/run/tervik-app.socket
  [ -S "$socket" ] || { echo "no socket in $(dirname "$socket")"; kill -9 $first; exit 1; }
  start=$(date +%s%N)
  launch "$TERVIK_DOC" > "$TERVIK_TMP/second.log" 2>&1 &
  second=$!
  for _ in $(seq 100); do kill -0 $second 2>/dev/null || break; sleep 0.1; done
  if kill -0 $second 2>/dev/null; then echo "the second launch is still running after 10 s"; kill -9 $second $first; exit 1; fi
  wait $second || { echo "the second launch failed"; cat "$TERVIK_TMP/second.log"; kill -9 $first; exit 1; }
  echo "second launch ended after $(( ($(date +%s%N) - start) / 1000000 )) ms"
  doc=
  for _ in $(seq 100); do doc=$(window "first take.tervik"); [ -n "$doc" ] && break; sleep 0.1; done
  [ -n "$doc" ] || { echo "the running instance did not open the document"; cat "$TERVIK_TMP/first.log"; kill -9 $first; exit 1; }
  echo "the document opened in the first instance: window $doc"
  [ "$(xdotool search --onlyvisible --name "New file" | wc -l)" -eq 0 ] || echo "note: a blank window remains"
  # Quit from the keyboard (Ctrl+Q): nothing unsaved, so the last window closes
  # and the program ends.
  xdotool windowfocus --sync "$doc"
  xdotool key ctrl+q
  for _ in $(seq 150); do kill -0 $first 2>/dev/null || break; sleep 0.1; done
  if kill -0 $first 2>/dev/null; then echo "still running 15 s after Ctrl+Q"; kill -9 $first; exit 1; fi
  echo "Ctrl+Q quit the program"
  wait $first || { echo "the first instance ended with an error"; cat "$TERVIK_TMP/first.log"; exit 1; }
  [ ! -e "$socket" ] || { echo "the socket outlived its instance"; exit 1; }
'
echo "installed, desktop entry launched, document handed over"
