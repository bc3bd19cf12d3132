#!/usr/bin/env bash
# Runs the Python client-library tests: run_python.sh <this folder> <work folder> <tw-server>.
# A virtual environment is made in the work folder (in the build tree) and the pinned packages of
# python/requirements.txt are installed into it, again only when that file changed since the last
# install; then unittest runs every python/test_*.py against freshly started servers.
set -euo pipefail
src=$1
work=$2
server=$3

python=${TW_PYTHON:-python3}
venv="$work/venv"
stamp="$venv/.tarnwick-installed-requirements.txt"
if ! cmp -s "$src/python/requirements.txt" "$stamp"; then
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/pip" install --quiet --disable-pip-version-check --no-input \
    -r "$src/python/requirements.txt"
  cp "$src/python/requirements.txt" "$stamp"
fi
mkdir -p "$work/python"
cp "$src"/python/*.py "$work/python/"
cd "$work/python"
TW_SERVER_BINARY="$server" exec "$venv/bin/python" -m unittest discover -s . -p 'test_*.py' -v
