#!/usr/bin/env bash
# The access layer against its floor: each step of bench_db_access runs with a statement log
# on one fresh installation database, and statement_floor replays that log on a second one,
# side by side, RUNS times; then the dataset searches run once on the first database.
#
# usage: bench/db_access_bench.sh [--build DIR] [--n N] [--runs RUNS] [--mode server|embedded|both]
#                                 [--steps "insert update returning post"] [--no-locate]
# The server is the one the environment or scripts/firebird.sh names (a private one is started
# and stopped when there is none); embedded opens the database files in this process. Prints every run's figures and, per step, the median
# ratio of the layer's wall time to the floor's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$root/build
n=50000
runs=3
mode=both
steps="insert update returning post"
locate=1
while (($#)); do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --n) n=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --mode) mode=$2; shift 2 ;;
    --steps) steps=$2; shift 2 ;;
    --no-locate) locate=0; shift ;;
    *) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
bin=$build/bin
for tool in bench_db_access statement_floor; do
  [[ -x $bin/$tool ]] || { echo "db_access_bench: $bin/$tool not built" >&2; exit 1; }
done

# The server the environment names, else the one scripts/firebird.sh recorded, else a private
# one started here and stopped at the end.
# shellcheck source=/dev/null
source "$root/scripts/firebird.sh"
if [[ -z "${NUVSEC_TEST_FB_HOST:-}" ]] && bash "$root/scripts/firebird.sh" status >/dev/null 2>&1; then
  eval "$(bash "$root/scripts/firebird.sh" env)"
fi
firebird_start

work=$(mktemp -d "${TMPDIR:-/tmp}/nuvsec-db-bench.XXXXXX")
chmod 777 "$work"  # the server creates its files here
trap 'rm -rf "$work"; firebird_stop' EXIT

# Prints the value of key $2 in the figures line $1.
figure() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }

results=$work/results.txt
: >"$results"

run_mode() {
  local kind=$1 prefix=""
  [[ $kind == server ]] && prefix="$NUVSEC_TEST_FB_HOST/$NUVSEC_TEST_FB_PORT:"
  local run step a b layer floor
  for ((run = 1; run <= runs; run++)); do
    a=$work/$kind-$run-a.fdb
    b=$work/$kind-$run-b.fdb
    "$root/installation/create-db.sh" "$prefix$a" >/dev/null
    "$root/installation/create-db.sh" "$prefix$b" >/dev/null
    "$bin/bench_db_access" --database "$prefix$a" setup
    "$bin/bench_db_access" --database "$prefix$b" setup
    for step in $steps; do
      layer=$(NUVSEC_STATEMENT_LOG=$work/$step.log "$bin/bench_db_access" --database "$prefix$a" "$step" "$n")
      floor=$("$bin/statement_floor" --database "$prefix$b" "$work/$step.log")
      echo "$kind run $run: $layer"
      echo "$kind run $run: $floor"
      awk -v k="$kind" -v s="$step" -v l="$(figure "$layer" wall_s)" -v f="$(figure "$floor" wall_s)" \
        -v lc="$(figure "$layer" cpu_s)" -v fc="$(figure "$floor" cpu_s)" \
        -v lr="$(figure "$layer" round_trips)" -v fr="$(figure "$floor" round_trips)" \
        'BEGIN { printf "%s %s %.3f %.3f %d %d\n", k, s, l / f, (fc > 0 ? lc / fc : 0), lr, fr }' \
        >>"$results"
    done
    if ((run == 1 && locate)); then
      "$bin/bench_db_access" --database "$prefix$a" locate "$n" | sed "s/^/$kind: /"
    fi
    if ((run < runs)); then rm -f "$a" "$b" 2>/dev/null || true; fi
  done
}

case $mode in
  server) run_mode server ;;
  embedded) run_mode embedded ;;
  both) run_mode server; run_mode embedded ;;
  *) echo "db_access_bench: unknown mode $mode" >&2; exit 2 ;;
esac

# The layer's CPU time (this process; with the embedded engine the engine's work included)
# is steadier than its wall time on a busy machine.
echo "median layer/floor ratios of wall time and CPU time (round trips of the layer and floor):"
awk '
  { key = $1 " " $2; walls[key] = walls[key] " " $3; cpus[key] = cpus[key] " " $4
    lr[key] = $5; fr[key] = $6 }
  function median(list,   v, n, i, j, t) {
    n = split(substr(list, 2), v, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    return v[int((n + 1) / 2)]
  }
  END {
    for (key in walls) {
      n = split(substr(walls[key], 2), unused, " ")
      printf "  %-20s wall %.2fx  cpu %.2fx  (%d runs; round trips %d vs %d)\n", key,
             median(walls[key]), median(cpus[key]), n, lr[key], fr[key]
    }
  }' "$results" | sort
