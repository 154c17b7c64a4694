#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and
# quiet when everything is present.
set -euo pipefail

# Only what the build and the tests use today; a package joins with the
# change that first needs it.
#   cmake ninja-build g++      the build
#   git clang-format           the test command's format check (over git's file list)
#   libgtest-dev               the tests; libbenchmark-dev the benchmarks
#   libsqlite3-dev             the embedded database backend
#   sqlite3                    the dump/load benchmark's baseline (its command line)
#   clang libclang-rt-14-dev   the fuzz targets (libFuzzer)
#   util-linux                 setpriv, for the test run as an ordinary user
#   libssl-dev                 libcrypto for javahelper (keys, ciphers, signatures)
#   lua5.4                     the interpreter benchmark's baseline (no test needs it)
#   zlib1g-dev                 gzip compression for the pack stand-ins
#   libarchive-tools gzip      bsdtar, which pack and unpack run; gzip, the tests' oracle
#   time                       /usr/bin/time, a benchmark child's own peak memory
PACKAGES=(
  cmake ninja-build g++ git clang-format
  libgtest-dev libbenchmark-dev
  libsqlite3-dev
  sqlite3
  clang libclang-rt-14-dev
  util-linux
  libssl-dev
  lua5.4
  zlib1g-dev
  libarchive-tools gzip
  time
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: missing packages: ${missing[*]}" >&2
  echo "setup.sh: run as root (or: sudo apt-get install -y ${missing[*]})" >&2
  exit 1
fi

echo "setup.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
