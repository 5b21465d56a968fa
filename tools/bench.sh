#!/usr/bin/env bash
# Builds the benchmark programs alone (Release, in build-rel/), runs each
# several times and ends with one table of every figure. Each program
# measures its figures beside their baselines in the same run; the whole
# fixed order is run PEL_BENCH_RUNS times (3, at least 3), one pass after
# the other, so that the runs of a program lie apart in time and a burst of
# load elsewhere on a shared machine falls on one of them. The table gives
# per figure the median of the runs (value, baseline and ratio each their
# own median), the spread of the ratio (lowest-highest), the target, whether
# the median meets it ("result") and whether it meets it with 10% room
# ("room": at most 0.9 x an "at most" target, at least 1.1 x an "at least"
# one). Exits 1 when a median misses its target or a benchmark fails; the
# room is reported, not enforced.
#
#   tools/bench.sh [--quick] [name...]
#
# --quick leaves out the long runs (bench_load at 1,000,000 messages, the
# backup crypto of 256 MiB and the AFC transfer of 256 MiB); names pick benchmarks (e.g. bench_load bench_mbdb).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${PEL_BENCH_BUILD_DIR:-build-rel}
JOBS=${PEL_BENCH_JOBS:-3}
RUNS=${PEL_BENCH_RUNS:-3}
if ! [[ "$RUNS" =~ ^[0-9]+$ ]] || ((RUNS < 3)); then
  echo "PEL_BENCH_RUNS must be a whole number of at least 3 (the median of fewer runs is one run)." >&2
  exit 2
fi

quick=0
picked=()
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    *) picked+=("$a") ;;
  esac
done

# The fixed order; each line is a program and its arguments.
runs=(
  "bench_sqlite3db"
  "bench_load 200000 250"
  "bench_load 1000000 1250"
  "bench_writer"
  "bench_androidload"
  "bench_androidrestore"
  "bench_export"
  "bench_windowexport"
  "bench_search"
  "bench_window"
  "bench_mbdb"
  "bench_carving"
  "bench_recovery"
  "bench_carvingmeasure"
  "bench_backupcrypto"
  "bench_filerelay"
  "bench_afc"
  "bench_iphonetransfer"
)

# ccache when it is installed; a build folder set up while it was, and run
# after it went, is told to do without.
launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER=)
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPEL_TESTS=OFF -DPEL_BENCH=ON \
  "${launcher[@]}" >/dev/null || exit 1
targets=()
for r in "${runs[@]}"; do
  p=${r%% *}
  [[ " ${targets[*]} " == *" $p "* ]] || targets+=("$p")
done
# The bubble pictures beside the program: the PDF export draws their placeholder.
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}" bubble_files || exit 1

export QT_QPA_PLATFORM=offscreen TZ=UTC LANG=C.UTF-8 LC_ALL=C.UTF-8
results=$(mktemp)
trap 'rm -f "$results"' EXIT
failed=0
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= RUNS; ++round)); do
  for r in "${runs[@]}"; do
    p=${r%% *}
    if ((${#picked[@]})) && [[ " ${picked[*]} " != *" $p "* ]]; then continue; fi
    if ((quick)) && [[ "$r" == "bench_load 1000000"* || "$p" == bench_backupcrypto || "$p" == bench_afc ]]; then continue; fi
    echo "== $r (run $round of $RUNS)"
    # shellcheck disable=SC2086
    if ! (cd "$BUILD/bin" && ./bench/$r) | tee -a "$results" | grep --line-buffered -v "^RESULT "; then
      echo "BENCHMARK FAILED: $r (run $round)"
      echo "RESULT $p(run$round) - - - - FAIL" >>"$results"
      failed=1
    fi
  done
done

echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
# One row per figure, in the order first seen: the median of its runs, the
# spread of its ratio and the verdict of the median against the target.
awk -v runs="$RUNS" '
  function num(text) { return text + 0 }
  function unit(text) { sub(/^[-+0-9.eE]+/, "", text); return text }
  function places(text,   d) {
    d = text; sub(/^[-+0-9]*/, "", d); sub(/[^0-9.].*$/, "", d)
    return d ~ /^\./ ? length(d) - 1 : 0
  }
  # The median of the n numbers in a[1..n] (sorted here); the mean of the
  # middle two when n is even.
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; ++i)
      for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  $1 != "RESULT" { next }
  {
    name = $2
    if (!(name in count)) { order[++names] = name; target[name] = $6 }
    k = ++count[name]
    if ($7 == "FAIL" && $4 == "-") broken[name] = 1
    value[name, k] = $3; base[name, k] = $4; ratio[name, k] = $5
  }
  END {
    printf "%-26s %14s %14s %7s %11s %8s %-6s %s\n", "figure", "value", "baseline", "ratio", "spread", "target", "result", "room"
    for (o = 1; o <= names; ++o) {
      name = order[o]; n = count[name]
      if (broken[name]) {
        printf "%-26s %14s %14s %7s %11s %8s %-6s %s\n", name, "-", "-", "-", "-", "-", "FAIL", "-"
        missed = 1
        continue
      }
      split("", v); split("", b); split("", r)
      lo = 1e300; hi = -1e300
      for (k = 1; k <= n; ++k) {
        v[k] = num(value[name, k]); b[k] = num(base[name, k]); r[k] = num(ratio[name, k])
        if (r[k] < lo) lo = r[k]
        if (r[k] > hi) hi = r[k]
      }
      mv = median(v, n); mb = median(b, n); mr = median(r, n)
      first = value[name, 1]; firstBase = base[name, 1]
      shownValue = sprintf("%." places(first) "f%s", mv, unit(first))
      shownBase = sprintf("%." places(firstBase) "f%s", mb, unit(firstBase))
      spread = sprintf("%.2f-%.2f", lo, hi)
      t = target[name]; result = "-"; room = "-"
      if (t ~ /^<=/) {
        limit = num(substr(t, 3))
        result = mr <= limit + 1e-9 ? "pass" : "FAIL"
        room = mr <= 0.9 * limit + 1e-9 ? "yes" : "no"
      } else if (t ~ /^>=/) {
        limit = num(substr(t, 3))
        result = mr >= limit - 1e-9 ? "pass" : "FAIL"
        room = mr >= 1.1 * limit - 1e-9 ? "yes" : "no"
      }
      if (n < runs) { result = "FAIL"; room = "-"; spread = spread " (" n " of " runs ")" }
      if (result == "FAIL") missed = 1
      printf "%-26s %14s %14s %7.2f %11s %8s %-6s %s\n", name, shownValue, shownBase, mr, spread, t, result, room
    }
    exit missed ? 1 : 0
  }' "$results" || failed=1
exit $failed
