#!/usr/bin/env bash
# Entry point: ./vrx.sh run | test | build [preset]
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc)

build() {   # build <preset>
  local preset=$1
  if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset" >/dev/null
  fi
  cmake --build --preset "$preset" -j "$JOBS"
}

cmd=${1:-}
shift || true
case "$cmd" in
  build)
    ./setup.sh
    build "${1:-default}"
    ;;
  run)
    ./setup.sh
    build default
    exec "$ROOT/build/default/bin/vrx_demo" "$@"
    ;;
  test)
    ./setup.sh
    build default
    build asan
    # Both configurations run at once; each prints its own log afterwards so
    # the ctest summaries stay readable.
    rc=0
    (cd build/default && ctest -j"$JOBS" --output-on-failure >ctest.log 2>&1) & p1=$!
    (cd build/asan && ctest -j"$JOBS" --output-on-failure >ctest.log 2>&1) & p2=$!
    wait $p1 || rc=1
    wait $p2 || rc=1
    echo "=== default build ==="; cat build/default/ctest.log
    echo "=== asan build ===";    cat build/asan/ctest.log
    exit $rc
    ;;
  *)
    echo "usage: ./vrx.sh run | test | build [default|asan]" >&2
    exit 2
    ;;
esac
