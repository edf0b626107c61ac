#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, only
# those that are missing. Works as root (as CI runs) and through sudo otherwise.
#   scripts/setup.sh            the Linux build
#   scripts/setup.sh --windows  the 32-bit Windows cross-build and Wine, which
#                               adds the i386 architecture to the machine
set -euo pipefail

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

if [ "${1:-}" = "--windows" ]; then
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
else
  packages=(
    g++ cmake ninja-build pkg-config make
    libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
    libgtest-dev googletest
    qt6-base-dev libxcb1-dev fonts-dejavu-core xvfb
    libsystemd-dev systemd dbus-daemon
    curl iproute2
    dpkg-dev file
    chromium python3 python3-prometheus-client
    nodejs
  )
  # The tests' OpenAPI validator comes through npm, which some builds of
  # nodejs carry and Debian's leaves to a package of its own.
  command -v npm >/dev/null || packages+=(npm)
fi
# Further packages that a caller needs (the benchmark's peers).
[ "${1:-}" = "--windows" ] && shift
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
