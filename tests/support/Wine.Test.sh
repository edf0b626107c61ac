#!/bin/sh
# Runs a Windows test program under Wine, alone: in a network namespace of
# its own (Wine makes sockets inside its wineserver, so the wineserver must
# live there too, or port 80 would be shared with every other test) and with
# a Wine prefix and a wineserver of its own, copied from a prefix booted once
# per build tree. The program finds the DLLs it needs in <build-dir>/bin, and
# the drive T: is the build tree, as the tests expect to find it, and S: the
# tests' copy of bin/. With
# APPSERVER_TEST_DISPLAY=1 it gets an X display of its own (Xvfb) for its
# windows, and without it none at all. Skipped with exit code 77 where no namespace can be made.
#   Wine.Test.sh <build-dir> <program> [arguments...]
set -eu
build=$(realpath "$1")
template=$build/wine-prefix
shift
export WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="

# A fresh prefix is booted to its end (its wineserver gone and the registry
# written) before any copy is taken: a service installed while the boot's
# wineserver still ran would be lost again.
if [ ! -f "$template/system.reg" ]; then
  (
    flock 9
    if [ ! -f "$template/system.reg" ]; then
      rm -rf "$template.new"
      WINEPREFIX="$template.new" wineboot -i >/dev/null 2>&1
      # This Wine does not look into the folder of its own fonts (Tahoma,
      # which windows ask for, among them): the prefix gets them as a
      # Windows installation has them.
      cp /usr/share/wine/fonts/*.ttf "$template.new/drive_c/windows/Fonts/" 2>/dev/null || true
      # Windows are Wine's own, not a window manager's: the test display has
      # none, and closing a managed window waits two seconds for its answer.
      WINEPREFIX="$template.new" wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
      WINEPREFIX="$template.new" wineserver -w
      mv "$template.new" "$template"
    fi
  ) 9>"$template.lock"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -a "$template" "$scratch/prefix"
ln -s "$build" "$scratch/prefix/dosdevices/t:"
# The tests' copy of bin/ as a drive of its own, as the README runs bin/.
ln -s "$build/test-bin" "$scratch/prefix/dosdevices/s:"
export WINEPREFIX="$scratch/prefix" WINEPATH='T:\bin'

for flags in -n -rn; do
  if reason=$(unshare $flags true 2>&1); then
    set +e
    unshare $flags sh -c '
      ip link set lo up || { echo "Cannot bring up loopback; scripts/setup.sh installs ip (iproute2)" >&2; exit 1; }
      wineserver -p -f &
      if [ "${APPSERVER_TEST_DISPLAY:-}" = 1 ]; then
        xvfb-run -a -s "-screen 0 1280x1024x24" wine "$@"
      else
        # No window of a test reaches the display of whoever runs it.
        env -u DISPLAY -u WAYLAND_DISPLAY wine "$@"
      fi
      code=$?
      wineserver -k 2>/dev/null
      wait
      exit $code' sh "$@"
    exit $?
  fi
done
echo "Skipped: no network namespace of its own to serve in (unshare $flags: $reason)" >&2
exit 77
