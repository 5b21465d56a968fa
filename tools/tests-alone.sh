#!/usr/bin/env bash
# Runs every test function of the test programs alone, one process each, as
# `bin/tests/tst_x fnName` does, with the environment ctest gives them: a
# function that leans on state an earlier function (or init) made shows up.
# Prints the functions that failed; exits 1 when any did.
#
#   tools/tests-alone.sh [build folder] [program name...]
set -uo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=${1:-build-asan}
shift $(( $# > 0 ? 1 : 0 ))
cd "$BUILD" || exit 2
export QT_QPA_PLATFORM=offscreen TZ=UTC LANG=C.UTF-8 LC_ALL=C.UTF-8 QTWEBENGINE_DISABLE_SANDBOX=1
export ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$SRC/tests/lsan.supp PEL_TEST_BIN=$PWD/bin
logs=$(mktemp -d)
progs=("$@")
[ ${#progs[@]} -eq 0 ] && progs=($(ls bin/tests | grep '^tst_'))
failed=0
for p in "${progs[@]}"; do
  for fn in $("bin/tests/$p" -functions 2>/dev/null | sed 's/()$//'); do
    if ! timeout 900 "bin/tests/$p" "$fn" > "$logs/$p.$fn.log" 2>&1 < /dev/null; then
      echo "FAILED alone: $p $fn (log: $logs/$p.$fn.log)"
      failed=1
    fi
  done
done
exit $failed
