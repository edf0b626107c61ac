#!/bin/sh
# The install as a package author meets it: installs the build tree into a
# scratch prefix, builds tests/install/Inventory against the installed SDK
# with find_package(AppServerSdk), and once more with the bare compiler line
# of docs/writing-a-catalog-package.md, puts the package beside the installed
# host, and calls it through the link in <prefix>/bin.
#   Install.Prefix.Test.sh <build dir> <source dir> <C++ compiler>
set -eu
build=$1 source=$2 compiler=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/appserver-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for link in appserver-host appserver-catalog; do
  target=$(readlink "$prefix/bin/$link")
  [ "$target" = "../lib/appserver/$link" ] || { echo "$prefix/bin/$link links to \"$target\", not ../lib/appserver/$link" >&2; exit 1; }
done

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
