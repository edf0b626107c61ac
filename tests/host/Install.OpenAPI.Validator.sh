#!/bin/sh
# Installs the OpenAPI validator that Host.Description.Test.py checks the
# host's description with, as package-lock.json pins it, into a folder of the
# build tree; once, and again when the lock changes.
#   Install.OpenAPI.Validator.sh <folder with package.json and package-lock.json> <target folder>
set -eu
source=$1
target=$2
if ! command -v npm >/dev/null; then
  echo "Cannot install the OpenAPI validator into $target: there is no npm (scripts/setup.sh installs nodejs and npm)" >&2
  exit 1
fi
if cmp -s "$source/package-lock.json" "$target/package-lock.json" && [ -f "$target/node_modules/.bin/validate-api" ]; then
  echo "The OpenAPI validator is installed in $target"
  exit 0
fi
mkdir -p "$target"
cp "$source/package.json" "$source/package-lock.json" "$target/"
cd "$target"
npm ci --no-audit --no-fund
