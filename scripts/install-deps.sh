#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# Safe to run again and again; needs root (or sudo) only when something is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev libfmt-dev libpcre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl wrk
  clang-format-14
  chromium
)

# `--fuzz`: the coverage-guided fuzzing toolchain (clang with libFuzzer and the sanitizer
# runtimes), needed only by `make fuzz`; the everyday build and tests do not pay for it.
# `--test-tools`: tools that only some tests use (promtool, from prometheus, checks the metrics
# page); CI asks for them, `make serve` never does, and the tests skip without them.
for arg in "$@"; do
  case "$arg" in
    --fuzz) PACKAGES+=(clang-16 libclang-rt-16-dev) ;;
    --test-tools) PACKAGES+=(prometheus) ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The web console is bundled, and the browser tests run, under Node.js with npm. A Node.js installed from another source (which
# carries its own npm and conflicts with Debian's npm package) counts as present.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
# The Python client tests make a virtual environment with python3's venv module; a Python
# installed from another source that has it counts as present.
if ! python3 -c 'import ensurepip, venv' >/dev/null 2>&1; then missing+=(python3 python3-venv); fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
