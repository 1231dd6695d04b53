# Starts a private Xvfb display with an EWMH window manager and exports DISPLAY.
# Sets xvfb_pid and wm_pid for the caller's clean-up.
start_xvfb() {
  local n
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp +extension XTEST +extension XInputExtension +extension Composite >/tmp/xvfb-$n.log 2>&1 &
    xvfb_pid=$!
    local i
    for i in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      sleep 0.1
    done
    if [ -e "/tmp/.X11-unix/X$n" ]; then
      export DISPLAY=":$n"
      openbox >/tmp/openbox-$n.log 2>&1 &
      wm_pid=$!
      sleep 0.5
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null || true
  done
  echo "could not start Xvfb" >&2
  return 1
}
