# Sourced by the scripts that drive the program under Xvfb like a user.
#
# In the script: `fresh_profile DIR` makes DIR the user's home, configuration,
# cache and runtime folders (temporary recordings go to the per-user default,
# $XDG_CACHE_HOME/Tervik/tmp; the single-instance socket to a folder of the
# test's own) with settings that play on the simulated output device at
# 48 kHz in 512-frame blocks, "Omnidirectional", vertical.
#
# Inside the Xvfb session (the script exports TERVIK_SESSION=<this file>, the
# session sources it), with the program started in the background as $pid and
# its output in $TERVIK_TMP/app.log:
#   fail TEXT            prints TEXT and the program's output, kills it, exits 1
#   await_window NAME    the id of the first visible window named NAME, waited
#                        for up to 30 s (fails when the program ends first)
#   await_chooser        the id of the save chooser, waited for up to 30 s,
#                        then until it keeps its size; it is
#                        given the focus
#   quit_program TITLE   waits for a window titled TITLE (the saved file's
#                        name) while the chooser is still up or the window
#                        not yet renamed, up to 60 s (a busy machine finishes
#                        the recorder's writes before the save), then asks
#                        the program to quit (SIGINT) and fails unless it
#                        ends within 30 s with status 0

fresh_profile() {
  local dir=$1
  mkdir -p "$dir/config/Tervik" "$dir/home" && mkdir -m 700 "$dir/run"
  cat > "$dir/config/Tervik/Tervik.settings" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>

<PROPERTIES>
  <VALUE name="audioDeviceState" val="&lt;DEVICESETUP deviceType=&quot;Tervik simulator&quot; audioOutputDeviceName=&quot;Tervik simulated output&quot; audioInputDeviceName=&quot;&quot; audioDeviceRate=&quot;48000.0&quot; audioDeviceBufferSize=&quot;512&quot; audioDeviceOutChans=&quot;11&quot;/&gt;"/>
  <VALUE name="beamformer" val="Omnidirectional"/>
  <VALUE name="orientation" val="vertical"/>
</PROPERTIES>
XML
  export XDG_CONFIG_HOME=$dir/config HOME=$dir/home XDG_CACHE_HOME=$dir/cache XDG_RUNTIME_DIR=$dir/run
  unset TMPDIR
}

# Outside the session: a scratch folder ($tmp, removed when the script exits)
# made the user's fresh profile, exported with this file's path for the session
# to source (TERVIK_TMP, TERVIK_SESSION).
scratch_profile() {
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  fresh_profile "$tmp"
  TERVIK_SESSION=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/xvfb_session.sh
  export TERVIK_TMP=$tmp TERVIK_SESSION
}

# To stderr: await_window and await_chooser run in a command substitution.
fail() { { echo "$1"; cat "$TERVIK_TMP/app.log"; } >&2; kill -9 "$pid" 2>/dev/null; exit 1; }

await_window() {
  local wid=
  for _ in $(seq 300); do
    wid=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
    [ -n "$wid" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended before showing its window"
    sleep 0.1
  done
  [ -n "$wid" ] || fail "no window within 30 s"
  echo "$wid"
}

await_chooser() {
  local cw= at= was= ready=
  for _ in $(seq 300); do
    cw=$(xdotool search --onlyvisible --name "^Tervik$" 2>/dev/null | head -1)
    [ -n "$cw" ] && break
    sleep 0.1
  done
  [ -n "$cw" ] || fail "no save chooser"
  # The clicks go to places measured from its size: a busy machine may show
  # the window before it takes its size.
  for _ in $(seq 150); do
    at=$(xdotool getwindowgeometry "$cw" 2>/dev/null)
    [ -n "$at" ] && [ "$at" = "$was" ] && { ready=1; break; }
    was=$at
    sleep 0.2
  done
  [ -n "$ready" ] || fail "the save chooser did not keep its size for 0.2 s within 30 s"
  # Keys typed through the server go to the window that has the server's focus
  # when they are sent; without a window manager that is the chooser only once
  # the program has taken the click into it, which a busy machine does late.
  xdotool windowfocus --sync "$cw" 2>/dev/null
  echo "$cw"
}

quit_program() {
  for _ in $(seq 600); do
    xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended before the window took the saved file's name"
    sleep 0.1
  done
  if ! xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; then
    local cw
    cw=$(xdotool search --onlyvisible --name "^Tervik$" 2>/dev/null | head -1)
    if [ -n "$cw" ]; then
      [ -n "${TERVIK_KEEP:-}" ] && import -window "$cw" "$TERVIK_KEEP/chooser.png"
      fail "the save chooser is still open after 60 s"
    fi
    fail "the window does not take the saved file's name within 60 s"
  fi
  kill -INT "$pid"
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then fail "still running 30 s after the quit request"; fi
  wait "$pid" || fail "exit status $?"
}
