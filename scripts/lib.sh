# Shared by scripts/test and scripts/demo: environment, Xvfb and wine helpers.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
: "${QX_CACHE:=${XDG_CACHE_HOME:-$HOME/.cache}/fernwartung}"
export QX_CACHE
export QX_MINGW_PREFIX="${QX_MINGW_PREFIX:-$QX_CACHE/mingw-current}"
export CCACHE_DIR="${CCACHE_DIR:-$QX_CACHE/ccache}"
export CCACHE_BASEDIR="$root"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# Starts one Xvfb on a free display and exports DISPLAY; qx_stop_xvfb ends it.
qx_start_xvfb() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
    QX_XVFB_PID=$!
    local i
    for i in $(seq 1 100); do
      [ -e "/tmp/.X11-unix/X$n" ] && { export DISPLAY=":$n"; return 0; }
      kill -0 "$QX_XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
  done
  echo "no free X display for Xvfb" >&2
  return 1
}

qx_stop_xvfb() {
  if [ -n "${QX_XVFB_PID:-}" ]; then
    kill "$QX_XVFB_PID" 2>/dev/null || true
    wait "$QX_XVFB_PID" 2>/dev/null || true
    QX_XVFB_PID=
  fi
}

# Keeps one wine server alive for the prefix of a build folder, so each test program
# does not pay the server's start-up.
qx_start_wineserver() {
  export WINEPREFIX="$1/wineprefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
  fi
  wineserver -p >/dev/null 2>&1 || true
  # Start wine's background services now, detached from any test's output pipes:
  # a service that inherits a test's stdout would keep ctest waiting for it.
  wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
}

qx_stop_wineserver() {
  [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1 || true
}
