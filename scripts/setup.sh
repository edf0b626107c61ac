#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, only
# those that are missing. Works as root (as CI runs) and through sudo otherwise.
# Waits up to ten minutes for another install (an unattended upgrade) to let
# go of the package lock.
#   scripts/setup.sh            the Linux build, its tests included
#   scripts/setup.sh --serve    the Linux build without its tests: building
#                               what ships, serving it (scripts/run.sh), and
#                               cmake --install and cpack
#   scripts/setup.sh --windows  the 32-bit Windows cross-build and Wine, which
#                               adds the i386 architecture to the machine
# Further arguments are further packages (the benchmark's peers).
set -euo pipefail

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# Building what ships, serving it, and packaging it: cpack's .deb takes
# dpkg-shlibdeps (dpkg-dev) and file; setcap (libcap2-bin) grants port 80;
# curl is what the README tries the host with.
serve_packages=(
  g++ cmake ninja-build pkg-config make
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  qt6-base-dev libxcb1-dev libsystemd-dev zlib1g-dev libssl-dev libnghttp2-dev
  dpkg-dev file libcap2-bin curl
)
# The tests besides.
test_packages=(
  libgtest-dev googletest
  fonts-dejavu-core xvfb
  systemd dbus-daemon systemd-container logrotate
  iproute2 lintian
  chromium python3 python3-prometheus-client python3-h2 nghttp2-client
  nodejs
)

mode=${1:-}
case "$mode" in
  --windows)
    packages=(
      cmake ninja-build make libboost1.81-dev googletest
      g++-mingw-w64-i686-posix mingw-w64-i686-dev
      wine wine32 fonts-wine xvfb x11-utils imagemagick nsis
      iproute2 python3
    )
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      echo "Adding the i386 architecture, which Wine's 32-bit side needs"
      "${as_root[@]}" dpkg --add-architecture i386
    fi
    shift
    ;;
  --serve)
    packages=("${serve_packages[@]}")
    shift
    ;;
  *)
    packages=("${serve_packages[@]}" "${test_packages[@]}")
    # The tests' OpenAPI validator comes through npm, which some builds of
    # nodejs carry and Debian's leaves to a package of its own.
    command -v npm >/dev/null || packages+=(npm)
    ;;
esac
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
apt_get=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
# The package lists have a lock of their own, which DPkg::Lock::Timeout does
# not cover: their update waits for it as long, a try every few seconds.
deadline=$((SECONDS + 600))
until output=$("${apt_get[@]}" update -qq 2>&1); do
  if ! grep -q "Could not get lock" <<<"$output" || [ "$SECONDS" -ge "$deadline" ]; then
    echo "$output" >&2
    exit 1
  fi
  [ -n "${waiting:-}" ] || echo "Waiting for another install to let go of the package lists"
  waiting=1
  sleep 5
done
[ -z "$output" ] || echo "$output"
"${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
