#!/bin/sh
# The Debian packages as a user meets them: builds them with CPack, checks
# them with lintian (every tag, pedantic and informational ones included,
# fails the test unless Lintian.Allowed lists it with its reason), checks
# that the host's package needs no Qt, installs both with dpkg -i, serves
# with /usr/bin/appserver-host, opens the window library, then removes them
# with dpkg -r and purges them with dpkg -P, and checks that none of their
# files is left. Needs root and a free dpkg; skipped (77) otherwise, saying
# why.
#   Install.Debian.Package.Test.sh <build dir> <source dir>
set -eu
build=$1 source=$2
package=appserver-host window_package=appserver-host-window

skip() { echo "Skipped: $*" >&2; exit 77; }
fail() { echo "$*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "installing the .deb with dpkg needs root"
for name in "$package" "$window_package"; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "installed"; then
    skip "$name is installed on this machine already; the test would replace and then remove it"
  fi
done
command -v lintian >/dev/null || fail "lintian is not installed; scripts/setup.sh installs it"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/appserver-deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Each tree's packaging goes to its own directory, so that trees may test at once.
(cd "$build" && cpack -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1) ||
  { echo "cpack failed to build the .deb:" >&2; cat "$scratch/cpack.log" >&2; exit 1; }
deb=$(ls "$scratch"/cpack/${package}_*_amd64.deb)
window_deb=$(ls "$scratch"/cpack/${window_package}_*_amd64.deb)

# lintian: each tag it reports is a fault, unless the allow-list names it.
lintian -I --pedantic --no-tag-display-limit --fail-on none "$deb" "$window_deb" >"$scratch/lintian" 2>"$scratch/lintian.errors" ||
  fail "lintian failed: $(cat "$scratch/lintian.errors")"
grep -v '^#' "$source/tests/install/Lintian.Allowed" | awk 'NF { print $1 " " $2 }' >"$scratch/allowed"
unexpected=$(grep '^[EWIPXOCN]: ' "$scratch/lintian" | while read -r severity name tag rest; do
  grep -qxF "${name%:} $tag" "$scratch/allowed" || echo "$severity $name $tag $rest"
done)
[ -z "$unexpected" ] || fail "lintian -I --pedantic reports tags that tests/install/Lintian.Allowed does not allow:
$unexpected"
# An allowance that nothing needs any more goes.
stale=$(while read -r name tag; do
  grep -q "^[EWIPXOCN]: $name: $tag\( \|$\)" "$scratch/lintian" || echo "$name $tag"
done <"$scratch/allowed")
[ -z "$stale" ] || fail "tests/install/Lintian.Allowed allows tags that lintian no longer reports; remove them:
$stale"
echo "lintian -I --pedantic: $(grep -c '^[EWIPXOCN]: ' "$scratch/lintian") tags, each allowed"

# The host's package serves without a desktop: it depends on no Qt or X
# library, and none of its binaries needs one.
depends=$(dpkg-deb -f "$deb" Depends)
if echo "$depends" | grep -Eiq 'qt|libx11|libxcb'; then fail "$package depends on a desktop library: $depends"; fi
dpkg-deb -x "$deb" "$scratch/unpacked"
for binary in "$scratch"/unpacked/usr/lib/appserver/*; do
  if readelf -d "$binary" | grep NEEDED | grep -Eiq 'qt|libx11|libxcb'; then
    fail "$binary needs a desktop library: $(readelf -d "$binary" | grep NEEDED)"
  fi
done

dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print $6 }' | grep -v '/$' >"$scratch/files"
dpkg-deb -c "$window_deb" | awk '{ sub(/^\./, "", $6); print $6 }' | grep -v '/$' >>"$scratch/files"

if ! dpkg -i "$deb" "$window_deb" >"$scratch/dpkg.log" 2>&1; then
  dpkg -P "$window_package" "$package" >/dev/null 2>&1 || true
  if grep -q "lock" "$scratch/dpkg.log"; then skip "dpkg is locked: $(cat "$scratch/dpkg.log")"; fi
  echo "dpkg -i $deb $window_deb failed:" >&2
  cat "$scratch/dpkg.log" >&2
  exit 1
fi
# Whatever fails from here on, the machine is left without the packages.
trap 'dpkg -P "$window_package" "$package" >/dev/null 2>&1; rm -rf "$scratch"' EXIT
# The configuration file ships as a conffile, as committed: defaults only,
# so the host below, which reads it (none lies beside /usr/lib/appserver's),
# serves as without it.
config=/etc/appserver/appserver.json
if ! cmp -s "$source/etc/appserver.json" "$config"; then
  fail "dpkg -i did not install $config as $source/etc/appserver.json holds it"
fi
if ! dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q " $config "; then
  fail "$config is no conffile of $package, so dpkg would not keep a user's edits"
fi
served=0
sh "$source/tests/support/Own.Network.sh" sh "$source/tests/install/Call.Installed.Host.sh" \
  /usr/bin/appserver-host "$scratch/host.log" \
  /appserver/rest/TEcho/Echo/packaged '{"result":["packaged"]}' \
  /appserver/health '{"status":"serving","packages":2,"serverClasses":2}' || served=$?

# The window opens from the installed window library; without a display it
# says so (the library loaded), and without the library it names the package.
window_mode() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM /usr/bin/appserver-host /a 2>&1 || true; }
with_window=$(window_mode)
dpkg -r "$window_package" >/dev/null
without_window=$(window_mode)

# The package's files that are still there.
left() { while read -r file; do if [ -e "$file" ] || [ -L "$file" ]; then echo "$file"; fi; done <"$scratch/files"; }
dpkg -r "$package" >/dev/null
under_usr=$(left | grep '^/usr/' || true)
dpkg -P "$window_package" "$package" >/dev/null
after_purge=$(left)
[ "$served" -eq 0 ] || exit "$served"
case $with_window in
  *"no display is available"*) ;;
  *) fail "with $window_package installed, appserver-host /a without a display answered: $with_window" ;;
esac
case $without_window in
  *"install the package $window_package"*"/console"*) ;;
  *) fail "without $window_package, appserver-host /a answered: $without_window" ;;
esac
[ -z "$under_usr" ] || fail "dpkg -r $window_package $package left: $under_usr"
# And the directories that are the packages' alone.
after_purge="$after_purge$(ls -d /usr/lib/appserver /usr/include/appserver /usr/lib/cmake/AppServerSdk /etc/appserver \
  /usr/share/doc/$package /usr/share/doc/$window_package 2>/dev/null || true)"
[ -z "$after_purge" ] || fail "dpkg -P $window_package $package left: $after_purge"
echo "$(wc -l <"$scratch/files") files installed by $deb and $window_deb, none left after dpkg -r and dpkg -P"
