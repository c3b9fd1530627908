# Waiting for a program's windows under an X server, for the picture scripts
# (sourced by tools/screenshots and tools/gallery/desktop.sh). Waits are
# judged by what the windows show, so that a slow machine gets the same
# pictures, only later. Working pictures go into TMPDIR.

now() { date +%s.%N; }
since() { awk -v t="$(now)" -v s="$1" 'BEGIN { printf "%.1f", t - s }'; } # seconds since `start`
within() { awk -v e="$(since "$1")" -v l="$2" 'BEGIN { exit !(e < l) }'; } # start, seconds

# The first visible window whose name matches `pattern`, waiting up to
# `seconds` (default 30); empty when none came.
window() { # pattern, [seconds]
  local w= start
  start=$(now)
  while :; do
    w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
    [ -n "$w" ] && break
    within "$start" "${2:-30}" || break
    sleep 0.1
  done
  echo "$w"
}

# Waits until window `w` has painted (its picture is not one flat colour) and
# its size has held for 2 s, and with `moving` until two pictures half a
# second apart differ (the meters and the view run); at most 30 s. Then 2 s
# more for the meters to fill. The first picture taken goes to `first` when
# given. Prints how long the first paint took and what never came.
settle() { # window, [moving], [first]
  local start painted= last= same=0 moved= geometry previous= missing=
  local new="${TMPDIR:-/tmp}/settle-$$-new.png" old="${TMPDIR:-/tmp}/settle-$$-last.png"
  start=$(now)
  while within "$start" 30; do
    if import -window "$1" "$new" 2>/dev/null; then
      [ -z "$last" ] && [ -n "${3:-}" ] && cp "$new" "$3"
      if [ -z "$painted" ] && [ "$(convert "$new" -format '%[fx:standard_deviation>0.01]' info:)" = 1 ]; then
        painted=$(since "$start")
      fi
      if [ -n "$last" ] && [ -z "$moved" ] &&
        [ "$(compare -metric AE "$new" "$old" null: 2>&1 || true)" != 0 ]; then
        moved=yes
      fi
      mv "$new" "$old"
      last=yes
    fi
    geometry=$(xdotool getwindowgeometry "$1" 2>/dev/null | grep Geometry)
    if [ "$geometry" = "$previous" ]; then same=$((same + 1)); else same=0; fi
    previous=$geometry
    [ -n "$painted" ] && [ "$same" -ge 4 ] && { [ "${2:-}" != moving ] || [ -n "$moved" ]; } && break
    sleep 0.5
  done
  rm -f "$old"
  [ -n "$painted" ] || missing+=", NOT painted in 30 s"
  [ "$same" -ge 4 ] || missing+=", size still changing after 30 s"
  [ "${2:-}" = moving ] && [ -z "$moved" ] && missing+=", NOTHING moved in 30 s"
  sleep 2
  echo "first painted ${painted:-(never)} s after it was mapped (this run)$missing"
}
