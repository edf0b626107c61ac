#!/bin/sh
# The install as a package author meets it: an install from a tree that is
# not built fails and writes nothing; an install of the build tree into a
# scratch prefix lays down the configuration file where its host reads it,
# and keeps it when installed again; then builds tests/install/Inventory
# against the installed SDK with find_package(AppServerSdk), and once more
# with the bare compiler line of docs/writing-a-catalog-package.md, puts the
# package beside the installed host, and calls it through the link in
# <prefix>/bin.
#   Install.Prefix.Test.sh <build dir> <source dir> <C++ compiler>
set -eu
build=$1 source=$2 compiler=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/appserver-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
fail() { echo "$*" >&2; exit 1; }

# A tree that is configured but not built.
cmake -S "$source" -B "$scratch/unbuilt" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if cmake --install "$scratch/unbuilt" --prefix "$scratch/partial" >"$scratch/partial.log" 2>&1; then
  fail "cmake --install of a tree that is not built succeeded"
fi
grep -q "Nothing was installed" "$scratch/partial.log" && grep -q "bin/appserver-catalog" "$scratch/partial.log" ||
  fail "cmake --install of a tree that is not built does not say what is missing: $(cat "$scratch/partial.log")"
[ ! -e "$scratch/partial" ] || fail "cmake --install of a tree that is not built wrote: $(find "$scratch/partial")"

cmake --install "$build" --prefix "$prefix" >/dev/null
# A run path's empty entry is the working directory, where anyone may have
# put a library: no program or library of the build tree or the install has
# one, and the installed ones look beside themselves alone.
for binary in "$build"/bin/* "$prefix"/lib/appserver/*; do
  run_path=$(readelf -d "$binary" 2>/dev/null | sed -n 's/.*Library r[a-z]*path: \[\(.*\)\]/\1/p')
  case ":$run_path:" in *::*) [ -z "$run_path" ] || fail "$binary has an empty entry in its run path: $run_path" ;; esac
  case "$binary:$run_path" in "$prefix"/*:?*) [ "$run_path" = '$ORIGIN' ] || fail "$binary's run path is $run_path" ;; esac
done
for link in appserver-host appserver-catalog; do
  target=$(readlink "$prefix/bin/$link")
  [ "$target" = "../lib/appserver/$link" ] || fail "$prefix/bin/$link links to \"$target\", not ../lib/appserver/$link"
done

# The configuration file lies beside the host, which reads it first: a key
# it does not know stops the start, naming the file.
config=$prefix/lib/appserver/appserver.json
cmp -s "$source/etc/appserver.json" "$config" || fail "cmake --install did not lay down $config"
[ ! -e "$prefix/etc" ] || fail "cmake --install laid down $(find "$prefix/etc"), which the installed host never reads"
cp "$config" "$scratch/config"
echo '{"installedBy": "cmake"}' >"$config"
if "$prefix/bin/appserver-host" /console >"$scratch/config.log" 2>&1; then fail "the installed host ignored $config"; fi
grep -q "$config" "$scratch/config.log" || fail "the installed host does not read $config: $(cat "$scratch/config.log")"
# A second install keeps the file, which may hold the user's settings.
echo '{"port": 80}' >"$config"
cmake --install "$build" --prefix "$prefix" >/dev/null
[ "$(cat "$config")" = '{"port": 80}' ] || fail "a second cmake --install replaced the user's $config"
cp "$scratch/config" "$config"

cmake -S "$source/tests/install/Inventory" -B "$scratch/inventory" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$scratch/inventory" >/dev/null

# The package exports its entry point alone and names no run path: it finds
# the framework library that the host loading it has loaded, wherever the
# SDK was when it was built.
package=$scratch/inventory/Inventory.sm.catalog.so
exported=$(nm -D --defined-only "$package" | awk '{ print $3 }')
[ "$exported" = AppServerCatalogPackageEntry ] ||
  { echo "$package exports more than its entry point:" $exported >&2; exit 1; }
if readelf -d "$package" | grep -E 'RPATH|RUNPATH' >&2; then
  echo "$package names a run path" >&2; exit 1
fi

# The bare line, into a directory of its own: appserver-catalog loads it the
# way the host would.
mkdir "$scratch/bare"
"$compiler" -std=c++20 -shared -fPIC -fvisibility=hidden -I "$prefix/include/appserver" \
  -o "$scratch/bare/Inventory.sm.catalog.so" "$source/tests/install/Inventory/Inventory.Package.cpp" \
  -L "$prefix/lib/appserver" -lappserver-framework -lboost_json
"$prefix/bin/appserver-catalog" "$scratch/bare" | grep -q "Count(item: string) -> integer" ||
  { echo "appserver-catalog does not list TInventory.Count of the package built by the bare compiler line" >&2; exit 1; }

install -m 644 "$scratch/inventory/Inventory.sm.catalog.so" "$prefix/lib/appserver/"
sh "$source/tests/support/Own.Network.sh" sh "$source/tests/install/Call.Installed.Host.sh" \
  "$prefix/bin/appserver-host" "$scratch/host.log" \
  /appserver/rest/TInventory/Add/bolt/3 '{"result":[3]}' \
  /appserver/rest/TInventory/Add/bolt/0 '{"error":"Add takes a count above 0, not 0"}' \
  /appserver/rest/TEcho/Echo/installed '{"result":["installed"]}'
