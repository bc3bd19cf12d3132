#!/usr/bin/env bash
# Runs the client-library tests: run.sh <this folder> <work folder> <tw-server binary>.
# The test files and the package lock are copied into the work folder (in the build tree), the
# locked packages are installed there with `npm ci` when the lock changed since the last install,
# and node's test runner runs every *.test.mjs against freshly started servers.
set -euo pipefail
src=$1
work=$2
server=$3

mkdir -p "$work"
cp "$src"/package.json "$src"/package-lock.json "$src"/*.mjs "$work"/
stamp="$work/node_modules/.tarnwick-installed-lock.json"
if ! cmp -s "$src/package-lock.json" "$stamp"; then
  (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  cp "$src/package-lock.json" "$stamp"
fi
cd "$work"
TW_SERVER_BINARY="$server" exec node --test ./*.test.mjs
