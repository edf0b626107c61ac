#!/bin/sh
# The Debian package as a user meets it: builds it with CPack, installs it
# with dpkg -i, serves with /usr/bin/appserver-host, then removes it with
# dpkg -r and purges it with dpkg -P, and checks that none of its files is
# left. Needs root and a free dpkg; skipped (77) otherwise, saying why.
#   Install.Debian.Package.Test.sh <build dir> <source dir>
set -eu
build=$1 source=$2
package=appserver-host

skip() { echo "Skipped: $*" >&2; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing the .deb with dpkg needs root"
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
  skip "$package is installed on this machine already; the test would replace and then remove it"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/appserver-deb-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Each tree's packaging goes to its own directory, so that trees may test at once.
(cd "$build" && cpack -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1) ||
  { echo "cpack failed to build the .deb:" >&2; cat "$scratch/cpack.log" >&2; exit 1; }
deb=$(ls "$scratch"/cpack/${package}_*_amd64.deb)
dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print $6 }' | grep -v '/$' >"$scratch/files"

if ! dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1; then
  if grep -q "lock" "$scratch/dpkg.log"; then skip "dpkg is locked: $(cat "$scratch/dpkg.log")"; fi
  echo "dpkg -i $deb failed:" >&2
  cat "$scratch/dpkg.log" >&2
  exit 1
fi
# Whatever fails from here on, the machine is left without the package.
trap 'dpkg -P "$package" >/dev/null 2>&1; rm -rf "$scratch"' EXIT
# The configuration file ships as a conffile, as committed: defaults only,
# so the host below, which reads it (none lies beside /usr/lib/appserver's),
# serves as without it.
config=/etc/appserver/appserver.json
if ! cmp -s "$source/etc/appserver.json" "$config"; then
  echo "dpkg -i did not install $config as $source/etc/appserver.json holds it" >&2
  exit 1
fi
if ! dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q " $config "; then
  echo "$config is no conffile of $package, so dpkg would not keep a user's edits" >&2
  exit 1
fi
served=0
sh "$source/tests/support/Own.Network.sh" sh "$source/tests/install/Call.Installed.Host.sh" \
  /usr/bin/appserver-host "$scratch/host.log" \
  /appserver/rest/TEcho/Echo/packaged '{"result":["packaged"]}' \
  /appserver/health '{"status":"serving","packages":2,"serverClasses":2}' || served=$?

# The package's files that are still there.
left() { while read -r file; do if [ -e "$file" ] || [ -L "$file" ]; then echo "$file"; fi; done <"$scratch/files"; }
dpkg -r "$package" >/dev/null
under_usr=$(left | grep '^/usr/' || true)
dpkg -P "$package" >/dev/null
after_purge=$(left)
[ "$served" -eq 0 ] || exit "$served"
if [ -n "$under_usr" ]; then echo "dpkg -r $package left: $under_usr" >&2; exit 1; fi
# And the directories that are the package's alone.
after_purge="$after_purge$(ls -d /usr/lib/appserver /usr/include/appserver /usr/lib/cmake/AppServerSdk /etc/appserver 2>/dev/null || true)"
if [ -n "$after_purge" ]; then
  echo "dpkg -P $package left: $after_purge" >&2
  exit 1
fi
echo "$(wc -l <"$scratch/files") files installed by $deb, none left after dpkg -r and dpkg -P"
