#!/usr/bin/env bash
# Entry point: ./vrx.sh run [--keep] [DIR] | test | build [preset] | fuzz [seconds]
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=$(nproc)
# The ordinary user the tests are run as once more when root runs them.
TEST_USER=vrxtest
USER_TREE=$ROOT/build/ordinary-user

build() {   # build <preset>
  local preset=$1
  if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset" >/dev/null
  fi
  cmake --build --preset "$preset" -j "$JOBS"
}

# Every C++ file under the source folders must be as clang-format leaves it.
format_check() {
  local files
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
    mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
      src platform support tests bench fuzz | grep -z -E '\.(cpp|cc|h|hpp)$' || true)
  else
    mapfile -d '' files < <(find src platform support tests bench fuzz -type f \
      \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print0 2>/dev/null)
  fi
  local existing=()
  for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
  if [ ${#existing[@]} -eq 0 ]; then
    echo "format: no C++ files found to check" >&2
    return 1
  fi
  if clang-format --dry-run -Werror "${existing[@]}" >build/format.log 2>&1; then
    echo "format: ${#existing[@]} files as clang-format leaves them"
  else
    echo "format: files off the repository style (fix with clang-format -i):"
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/  \1/p' build/format.log | sort -u
    return 1
  fi
}

# The default build's tests once more as an ordinary user, on a copy of the
# tree that user owns: a test that only passes as root fails here. The copy
# and its build live in build/ordinary-user, so nothing lands outside build/.
user_tests() {   # writes build/ordinary-user/ctest.log
  local log=$USER_TREE/ctest.log
  mkdir -p "$USER_TREE"
  if ! id -u "$TEST_USER" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$TEST_USER"
  fi
  # Fresh sources each time (a deleted file must not linger); the build
  # folder stays, so an unchanged file is not compiled again.
  rm -rf "$USER_TREE/src"
  mkdir -p "$USER_TREE/src" "$USER_TREE/home" "$USER_TREE/build"
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
    git ls-files -z --cached --others --exclude-standard |
      tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$USER_TREE/src"
  else
    tar --exclude=./build -cf - . | tar -xf - -C "$USER_TREE/src"
  fi
  chown -R "$TEST_USER:$TEST_USER" "$USER_TREE"
  if ! setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --init-groups test -w "$USER_TREE/src"; then
    echo "the ordinary user cannot reach $USER_TREE (a parent folder is closed to others)" >"$log"
    return 1
  fi
  setpriv --reuid="$TEST_USER" --regid="$TEST_USER" --init-groups \
    env -i PATH="$PATH" HOME="$USER_TREE/home" USER="$TEST_USER" LOGNAME="$TEST_USER" \
    LANG=C.UTF-8 bash -c '
      set -e
      cd "$1/src"
      cmake --preset default -B "$1/build" >/dev/null
      cmake --build "$1/build" -j "$2" >"$1/build.log" 2>&1 || { tail -40 "$1/build.log"; exit 1; }
      cd "$1/build"
      echo "runner: $(id)"
      ctest -j"$2" --output-on-failure' _ "$USER_TREE" "$JOBS" >"$log" 2>&1
}

# The fuzz preset (clang, libFuzzer): `fuzz_build` builds the fuzz targets
# alone, `fuzz_build all` the whole preset as `cmake --build --preset fuzz`
# does, which the test command checks; the corpora are replayed by the
# other builds.
fuzz_targets() {
  local src
  for src in fuzz/*.cpp; do echo "fuzz_$(basename "$src" .cpp)"; done
}
fuzz_build() {
  if [ ! -f build/fuzz/build.ninja ]; then
    cmake --preset fuzz >/dev/null || return 1
  fi
  local targets what
  if [ "${1:-}" = all ]; then
    targets=(all)
    what="the fuzz preset"
  else
    mapfile -t targets < <(fuzz_targets)
    what="${#targets[@]} fuzz targets"
  fi
  if cmake --build --preset fuzz -j "$JOBS" --target "${targets[@]}" >build/fuzz.log 2>&1; then
    echo "fuzz: $what built"
  else
    echo "fuzz: $what did not build:"
    tail -40 build/fuzz.log
    return 1
  fi
}

# Runs every fuzz target for a bounded time and merges what it found into
# the committed corpus of that target (fuzz/corpus/<target>).
fuzz() {   # fuzz <seconds per target>
  local secs=$1 rc=0
  case "$secs" in
    ''|*[!0-9]*|0) echo "fuzz: seconds must be a whole number above 0, not '$secs'" >&2; return 2 ;;
  esac
  fuzz_build || return 1
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/vrx_fuzz.XXXXXX")
  for bin in build/fuzz/bin/fuzz_*; do
    [ -x "$bin" ] || continue
    local name=${bin##*/fuzz_}
    name=${name%_fuzz}
    local corpus=fuzz/corpus/$name
    mkdir -p "$corpus" "$work/$name"
    echo "fuzz: $name for ${secs}s"
    # New inputs go to a scratch folder first; the merge keeps only those
    # that add coverage to the committed corpus.
    if ! "$bin" -max_total_time="$secs" -rss_limit_mb=512 -timeout=5 \
        -artifact_prefix="$work/$name-" "$work/$name" "$corpus" >"$work/$name.log" 2>&1; then
      echo "fuzz: $name failed; its log and the input are in $work" >&2
      tail -20 "$work/$name.log" >&2
      rc=1
      continue
    fi
    "$bin" -merge=1 -rss_limit_mb=512 -timeout=5 "$corpus" "$work/$name" >>"$work/$name.log" 2>&1 || rc=1
  done
  [ $rc -eq 0 ] && rm -rf "$work"
  return $rc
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
    # Only what an installation holds and the demonstration, not the tests.
    [ -f build/default/build.ninja ] || cmake --preset default >/dev/null
    cmake --build --preset default -j "$JOBS" --target vrx_installed
    exec "$ROOT/build/default/bin/vrx_demo" "$@"
    ;;
  test)
    ./setup.sh
    rc=0
    mkdir -p build
    format_check || rc=1
    build default
    build asan
    fuzz_build all || rc=1
    # All runs go at once; each prints its own log afterwards so the ctest
    # summaries stay readable.
    (cd build/default && ctest -j"$JOBS" --output-on-failure >ctest.log 2>&1) & p1=$!
    (cd build/asan && ctest -j"$JOBS" --output-on-failure >ctest.log 2>&1) & p2=$!
    p3=
    if [ "$(id -u)" -eq 0 ]; then
      user_tests & p3=$!
    fi
    wait $p1 || rc=1
    wait $p2 || rc=1
    echo "=== default build ==="; cat build/default/ctest.log
    echo "=== asan build ===";    cat build/asan/ctest.log
    if [ -n "$p3" ]; then
      wait $p3 || rc=1
      echo "=== default build as the ordinary user $TEST_USER ==="; cat "$USER_TREE/ctest.log"
    else
      echo "=== ordinary-user run: skipped (the runner is not root, so the runs above are an ordinary user's) ==="
    fi
    exit $rc
    ;;
  fuzz)
    ./setup.sh
    fuzz "${1:-60}" || exit $?
    ;;
  *)
    echo "usage: ./vrx.sh run [--keep] [DIR] | test | build [default|asan] | fuzz [seconds]" >&2
    exit 2
    ;;
esac
