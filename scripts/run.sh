#!/usr/bin/env bash
# Sets up, builds and runs the main job: the host serving the example
# packages on port 80 in the foreground, until Ctrl+C. Further arguments go
# to the host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Only what serving needs: the host, the framework library and the example
# packages; no tests.
scripts/build.sh build "" appserver-host AppServerFramework Echo Orders
echo "Serving on port 80; try: curl http://127.0.0.1/appserver/rest/TEcho/Echo/hello"
as_root=()
# Port 80 is a privileged port.
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
exec "${as_root[@]}" build/bin/appserver-host /console "$@"
