#!/bin/sh
# The host's Debian package on a server without a desktop: in a copy of this
# machine (an overlay of its root over a tmpfs, in a mount namespace of the
# test's own, so that nothing of it reaches the machine) every Qt library is
# purged, then apt-get installs the host's .deb, as a user would. It must
# install no Qt library, serve from /console, and its window mode must name
# the package that brings the window. Needs root; skipped (77) otherwise.
#   Install.Without.Qt.Test.sh <build dir> <source dir>
set -eu
build=$1 source=$2

skip() { echo "Skipped: $*" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "an overlay of the machine's root and apt-get in it need root"
if [ "${APPSERVER_IN_OWN_MOUNTS:-}" != 1 ]; then
  APPSERVER_IN_OWN_MOUNTS=1 exec unshare --mount --propagation private sh "$0" "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/appserver-noqt-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && cpack -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1) ||
  { echo "cpack failed to build the .deb:" >&2; cat "$scratch/cpack.log" >&2; exit 1; }

# The copy: writes go to a tmpfs that goes with the namespace.
mkdir "$scratch/layers" "$scratch/root"
mount -t tmpfs appserver-noqt "$scratch/layers"
mkdir "$scratch/layers/upper" "$scratch/layers/work"
mount -t overlay appserver-noqt -o "lowerdir=/,upperdir=$scratch/layers/upper,workdir=$scratch/layers/work" "$scratch/root"
# Never removed through the mounts: /dev below the copy is the machine's.
trap 'umount -R -l "$scratch/root" || true; umount -l "$scratch/layers" || true; rm -rf --one-file-system "$scratch"' EXIT
mount -t proc proc "$scratch/root/proc"
mount --rbind /dev "$scratch/root/dev"
mount -t tmpfs appserver-noqt "$scratch/root/tmp"
mkdir "$scratch/root/tmp/test"
cp "$scratch"/cpack/appserver-host_*_amd64.deb "$source/tests/support/Own.Network.sh" \
  "$source/tests/install/Call.Installed.Host.sh" "$scratch/root/tmp/test/"

chroot "$scratch/root" sh -eu -c '
  cd /tmp/test
  installed_qt() { dpkg-query -W -f "\${Package} \${Status}\n" "libqt6*" "qt6-*" 2>/dev/null | grep " installed$" || true; }
  qt=$(installed_qt | cut -d" " -f1)
  if [ -n "$qt" ]; then
    apt-get purge -y $qt >apt-purge.log 2>&1 || { echo "apt-get purge of Qt failed:" >&2; cat apt-purge.log >&2; exit 1; }
  fi
  [ -z "$(installed_qt)" ] || { echo "Qt is still installed: $(installed_qt)" >&2; exit 1; }
  apt-get install -y "$PWD"/appserver-host_*_amd64.deb >apt-install.log 2>&1 ||
    { echo "apt-get install of the host'"'"'s package failed:" >&2; cat apt-install.log >&2; exit 1; }
  [ -z "$(installed_qt)" ] || { echo "apt-get installed Qt with the host'"'"'s package: $(installed_qt)" >&2; exit 1; }
  echo "apt-get installed the host'"'"'s package, and no Qt library, on a copy of this machine without Qt"

  window=$(env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/appserver-host /a 2>&1 || true)
  case $window in
    *"install the package appserver-host-window"*"appserver-host /console"*) ;;
    *) echo "without the window package, appserver-host /a answered: $window" >&2; exit 1 ;;
  esac
  sh ./Own.Network.sh sh ./Call.Installed.Host.sh /usr/bin/appserver-host host.log \
    /appserver/rest/TEcho/Echo/headless "{\"result\":[\"headless\"]}"'
