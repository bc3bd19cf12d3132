#!/usr/bin/env bash
# Installs what only the end-to-end benchmarks need, on top of scripts/install-deps.sh:
# nginx (the reference server) and perf. Only what is missing; safe to run again.
set -euo pipefail

PACKAGES=(nginx-light linux-perf wrk)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
