#!/usr/bin/env bash
# The sync benchmark: the real service (build/bin/NuvSyncTav) syncs N generated cards from the
# registry stand-in (tav-stub) into a fresh installation database, driven by the core service
# client (nuvsec-core) as an operator would, and statement_floor replays the statements the
# service executed (its statement log) on a second fresh database: the floor of the same work.
#
# Three runs per N, in one service process: the first full sync into the empty database, an
# incremental run with no change, and an incremental run after 1 % of the cards changed. Per
# run it prints the wall time of the SyncData command, the floor's time for the same stretch
# of the log and their ratio, round trips per card (TCP data segments the service sent to the
# database server; none with the embedded engine) against the floor's, the service's CPU time
# against the wall time, and the service's peak resident memory during the run.
#
# usage: bench/sync_bench.sh [--build DIR] [--n "10000 50000"] [--mode server|embedded|both]
#                            [--repeat R] [--instructions] [--smoke] [--keep]
#   --repeat  runs every case R times (fresh databases each time) and prints per case the
#             median wall time of the service and of the floor, the median of the ratios (each
#             run against the floor replayed right after it), their lowest and highest, the
#             ratio of the fastest run to the fastest replay ("best": what else the machine did
#             only ever adds time), the CPU share of the median run and the highest peak: a run
#             disturbed by what else the machine did moves the median little.
#   --instructions  counts instructions instead of timing: the service runs under valgrind's
#             callgrind counting inside its SyncData command, the floor counting inside its
#             replay of each logged statement, and it prints per run the two counts and their
#             ratio, figures the machine's speed and load do not move. N = 10,000 on the
#             embedded engine unless --n and --mode say otherwise; some 50 times slower.
#   --smoke   N = 200 against the server: checks that the three runs succeed and the floor
#             replays them with the same statements failing as in the runs; prints the same
#             table. Exits 77 (a skip for ctest) while the service answers that it has no sync
#             engine.
#   --keep    keeps the work folder (statement logs, the replay's figures, the event log) and
#             prints its path at the end.
# The database server is the one the environment or scripts/firebird.sh names (a private one is
# started and stopped when there is none). Exits non-zero when a run or the replay fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$root/build
sizes=""
modes=""
smoke=0
instructions=0
keep=0
repeat=1
while (($#)); do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --n) sizes=$2; shift 2 ;;
    --mode) case $2 in both) modes="server embedded" ;; *) modes=$2 ;; esac; shift 2 ;;
    --smoke) smoke=1; sizes=200; modes=server; shift ;;
    --instructions) instructions=1; shift ;;
    --keep) keep=1; shift ;;
    --repeat) repeat=$2; shift 2 ;;
    *) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
if ((instructions)); then
  : "${sizes:=10000}" "${modes:=embedded}"
  command -v valgrind >/dev/null ||
    { echo "sync_bench: --instructions needs valgrind (scripts/install-deps.sh installs it)" >&2; exit 1; }
fi
: "${sizes:=10000 50000}" "${modes:=server embedded}"
bin=$build/bin
for tool in NuvSyncTav tav-stub nuvsec-core statement_floor bench_cards_json; do
  [[ -x $bin/$tool ]] || { echo "sync_bench: $bin/$tool not built" >&2; exit 1; }
done

# The server the environment names, else the one scripts/firebird.sh recorded, else a private
# one started here and stopped at the end.
# shellcheck source=/dev/null
source "$root/scripts/firebird.sh"
# shellcheck source=scripts/ports.sh
source "$root/scripts/ports.sh"
if [[ -z "${NUVSEC_TEST_FB_HOST:-}" ]] && bash "$root/scripts/firebird.sh" status >/dev/null 2>&1; then
  eval "$(bash "$root/scripts/firebird.sh" env)"
fi
firebird_start

work=$(mktemp -d "${TMPDIR:-/tmp}/nuvsec-sync-bench.XXXXXX")
chmod 777 "$work"  # the database server creates its files here
stub_pid=""
service_pid=""
eventlog=$work/eventlog.txt  # the service log of the case running
# Stops process $1 (a child of this shell): SIGTERM, then SIGKILL when it is still there after
# ten seconds. Never fails, so a cleanup goes on to its end.
stop_process() {
  local pid=$1
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  [[ -z $service_pid ]] || stop_process "$service_pid"
  [[ -z $stub_pid ]] || stop_process "$stub_pid"
  if ((keep)); then
    rm -f "$work"/*/*.fdb
    echo "sync_bench: work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
  firebird_stop
}
trap cleanup EXIT

fail() {
  echo "sync_bench: $*" >&2
  for f in "$eventlog" "$work"/stub.out; do
    [[ -f $f ]] && { echo "--- $f (last lines)" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

# A TCP port nothing listens on.
free_port() { free_tcp_port || fail "no free TCP port"; }

# Waits up to $2 seconds for command $1 to succeed.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

clock_ticks=$(getconf CLK_TCK)
# CPU seconds (user + system, all threads) of process $1.
cpu_of() { awk -v t="$clock_ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }
# Peak resident memory of process $1 in MiB since the last reset.
peak_of() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
# Data segments process $1 has sent to the database server.
segments_of() {
  ss -tinpH state established "( dport = :$NUVSEC_TEST_FB_PORT )" 2>/dev/null |
    awk -v pid="pid=$1," '
      index($0, pid) { mine = 1; next }
      mine { if (match($0, /data_segs_out:[0-9]+/)) total += substr($0, RSTART + 14, RLENGTH - 14); mine = 0 }
      END { print total + 0 }'
}

start_stub() {
  : >"$work/stub.out"
  "$bin/tav-stub" --port "$stub_port" --token bench-token --school "Bench Kool" --data "$1" \
    --quiet >"$work/stub.out" 2>&1 &
  stub_pid=$!
  wait_for "grep -q 'listening on port' '$work/stub.out'" 60 || fail "tav-stub did not start"
}

stop_stub() {
  stop_process "$stub_pid"
  stub_pid=""
}

# Writes out what earlier steps left in the page cache (card files, databases, the run before):
# the engine forces its writes to disk, and they would otherwise queue behind that writeback
# in one timed stretch and not in another.
settle_disk() { sync; }

# One SyncData command; prints "wall cpu peak segments log_before log_after".
sync_once() {
  local log=$1 before after t0 t1 c0 c1 s0 s1 out
  echo 5 >"/proc/$service_pid/clear_refs" 2>/dev/null || true  # resets the peak
  settle_disk
  before=$(stat -c %s "$log")
  c0=$(cpu_of "$service_pid")
  s0=$(segments_of "$service_pid")
  t0=$(date +%s.%N)
  out=$("$bin/nuvsec-core" --port "$control_port" --password bench-secret --system-id 7 \
    --timeout 3600000 --json sync) || fail "SyncData failed: $out"
  if ((smoke)) && grep -q 'the sync engine is not built yet' <<<"$out"; then
    echo "sync_bench: the service has no sync engine yet; smoke run skipped" >&2
    exit 77
  fi
  t1=$(date +%s.%N)
  c1=$(cpu_of "$service_pid")
  s1=$(segments_of "$service_pid")
  after=$(stat -c %s "$log")
  grep -q '"step":"sync-result"' <<<"$out" || fail "no SyncData result: $out"
  echo "$out" >>"$work/sync-answers.txt"
  awk -v t0="$t0" -v t1="$t1" -v c0="$c0" -v c1="$c1" -v p="$(peak_of "$service_pid")" \
    -v s0="$s0" -v s1="$s1" -v b="$before" -v a="$after" \
    'BEGIN { printf "%.3f %.3f %s %d %d %d\n", t1 - t0, c1 - c0, p, s1 - s0, b, a }'
}

write_settings() {
  local db_server=$1 db_name=$2
  printf '[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV]\n"Version"=dword:00000001\n\n' >"$work/registry.reg"
  printf '[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV\\Server]\n"Port"=dword:%08x\n"Password"="bench-secret"\n\n' "$control_port" >>"$work/registry.reg"
  printf '[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV\\TAV Server]\n"URL"="http://127.0.0.1:%d"\n"Võti"="bench-token"\n"Kool"="Bench Kool"\n\n' "$stub_port" >>"$work/registry.reg"
  printf '[HKEY_LOCAL_MACHINE\\Software\\Nuvsec\\Rizorizuduvi\\Clients\\TAV\\Andmebaas]\n"Serveri aadress"="%s"\n"Pordinumber"=dword:%08x\n"Andmebaasi nimetus"="%s"\n"Kasutajatunnus"="%s"\n"Parool"="%s"\n' \
    "$db_server" "$NUVSEC_TEST_FB_PORT" "$db_name" "$ISC_USER" "$ISC_PASSWORD" >>"$work/registry.reg"
}

results=$work/results.txt
: >"$results"
counts=$work/instructions.txt  # mode, cards, run, service and floor instructions
: >"$counts"

# The instructions a callgrind dump counted.
instructions_in() {
  if [[ ! -f $1 ]] || ! awk '/^summary:/ { print $2; found = 1 } END { exit !found }' "$1"; then
    fail "no instruction count in $1"
  fi
}

bench_case() {
  local mode=$1 n=$2 rep=$3 prefix="" server=""
  if [[ $mode == server ]]; then
    prefix="$NUVSEC_TEST_FB_HOST/$NUVSEC_TEST_FB_PORT:"
    server=$NUVSEC_TEST_FB_HOST
  fi
  local dir=$work/$mode-$n-$rep
  mkdir -p "$dir"
  chmod 777 "$dir"
  "$root/installation/create-db.sh" "$prefix$dir/service.fdb" >/dev/null
  "$root/installation/create-db.sh" "$prefix$dir/floor.fdb" >/dev/null
  "$bin/bench_cards_json" "$n" 7 >"$dir/cards.json"
  "$bin/bench_cards_json" "$n" 7 --change-every 100 --updated-at "2025-01-15 10:00:00 +0200" \
    >"$dir/changed.json"

  control_port=$(free_port)
  stub_port=$(free_port)
  write_settings "$server" "$dir/service.fdb"
  start_stub "$dir/cards.json"
  local log=$dir/statements.log
  # An event log per case: the wait below must see this service come online.
  eventlog=$dir/eventlog.txt
  local service_counter=() floor_counter=()
  if ((instructions)); then
    # One count per SyncData command (files .1 to .3: the engine's run inside the command; a
    # dump cannot be cut at the very function that toggles the count), and one per window of
    # the replay.
    service_counter=(valgrind --tool=callgrind --collect-atstart=no
      '--toggle-collect=*TSyncEngine::SyncData*' '--dump-after=*TDataModule1::SyncData*'
      "--callgrind-out-file=$dir/service.callgrind")
    floor_counter=(valgrind --tool=callgrind --collect-atstart=no
      '--toggle-collect=*Floor::Replay*' '--dump-before=*WindowBoundary*'
      "--callgrind-out-file=$dir/floor.callgrind" "--log-file=$dir/floor.valgrind.txt")
  fi
  NUVSEC_REGISTRY=$work/registry.reg NUVSEC_EVENTLOG=$eventlog \
    NUVSEC_CRASH_DIR=$work/crash NUVSEC_DEBUG_PIPE_DIR=$work NUVSEC_STATEMENT_LOG=$log \
    env -u NOTIFY_SOCKET "${service_counter[@]}" "$bin/NuvSyncTav" /SVC /DEBUG \
    >"$dir/service.out" 2>&1 &
  service_pid=$!
  wait_for "grep -q 'service is now online' '$eventlog' 2>/dev/null" 60 ||
    fail "the service did not come online"

  local full nochange changed
  full=$(sync_once "$log") || exit $?
  nochange=$(sync_once "$log") || exit $?
  stop_stub
  start_stub "$dir/changed.json"
  changed=$(sync_once "$log") || exit $?
  stop_stub
  stop_process "$service_pid"
  service_pid=""

  # Windows of the replay: 1, 3 and 5 are the three runs.
  local marks=()
  for r in "$full" "$nochange" "$changed"; do
    read -r _ _ _ _ b a <<<"$r"
    marks+=(--mark "$b" --mark "$a")
  done
  local floor
  settle_disk
  floor=$("${floor_counter[@]}" "$bin/statement_floor" --database "$prefix$dir/floor.fdb" "${marks[@]}" "$log") ||
    fail "statement_floor failed"
  echo "$floor" >"$dir/floor.txt"
  if ((smoke)) && ! grep -q ' mismatches=0$' <<<"$(tail -n 1 <<<"$floor")"; then
    fail "the replay failed otherwise than the run: $floor"
  fi
  local window=1 name run
  for name in full no-change 1%-changed; do
    if ((instructions)); then
      # Run r (1 to 3) is the service's dump r and the replay's window 2r - 1, its dump 2r.
      local service_count floor_count
      service_count=$(instructions_in "$dir/service.callgrind.$(((window + 1) / 2))") || exit 1
      floor_count=$(instructions_in "$dir/floor.callgrind.$((window + 1))") || exit 1
      echo "$mode $n $name $service_count $floor_count" >>"$counts"
    fi
    case $name in full) run=$full ;; no-change) run=$nochange ;; *) run=$changed ;; esac
    local line
    line=$(grep "^floor window=$window " <<<"$floor")
    read -r wall cpu peak segments _ _ <<<"$run"
    awk -v m="$mode" -v n="$n" -v c="$name" -v w="$wall" -v cpu="$cpu" -v p="$peak" \
      -v s="$segments" -v fw="$(sed -n 's/.* wall_s=\([^ ]*\).*/\1/p' <<<"$line")" \
      -v fs="$(sed -n 's/.* round_trips=\([^ ]*\).*/\1/p' <<<"$line")" \
      'BEGIN { print m, n, c, w, fw, s / n, fs / n, (w > 0 ? cpu / w : 0), p }' >>"$results"
    window=$((window + 2))
  done
  rm -f "$dir"/*.fdb 2>/dev/null || true
}

for mode in $modes; do
  for n in $sizes; do
    for ((rep = 1; rep <= repeat; rep++)); do
      bench_case "$mode" "$n" "$rep"
    done
  done
done

if ((instructions)); then
  echo "instructions (callgrind): the service inside SyncData, the floor inside its replay"
  printf '%-8s %6s %-11s %14s %14s %8s\n' mode cards run service floor ratio
  awk '{ printf "%-8s %6d %-11s %14.0f %14.0f %7.3fx\n", $1, $2, $3, $4, $5, ($5 > 0 ? $4 / $5 : 0) }' \
    "$counts"
  exit 0
fi
((repeat > 1)) && echo "medians of $repeat runs per case; ratio range over the runs"
printf '%-8s %6s %-11s %8s %8s %7s %13s %7s %8s %8s %8s %9s\n' mode cards run wall_s floor_s \
  ratio ratio_range best rt/card floor_rt cpu/wall peak_MiB
awk '
# The median of list[1..n] (sorted in place).
function median(list, n,   i, j, v) {
  for (i = 2; i <= n; ++i) {
    v = list[i]
    for (j = i - 1; j >= 1 && list[j] > v; --j) list[j + 1] = list[j]
    list[j + 1] = v
  }
  return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
}
{
  key = $1 " " $2 " " $3
  if (!(key in count)) order[++keys] = key
  k = ++count[key]
  wall[key, k] = $4; floor[key, k] = $5; cpu[key, k] = $8
  ratio[key, k] = $5 > 0 ? $4 / $5 : 0
  if ($9 > peak[key]) peak[key] = $9
  rt[key] = $6; frt[key] = $7
}
END {
  for (i = 1; i <= keys; ++i) {
    key = order[i]; n = count[key]; split(key, name, " ")
    for (k = 1; k <= n; ++k) { w[k] = wall[key, k]; f[k] = floor[key, k]; r[k] = ratio[key, k] }
    mw = median(w, n); mf = median(f, n); mr = median(r, n)
    lo = r[1]; hi = r[n]
    best = f[1] > 0 ? w[1] / f[1] : 0  # the lists are sorted now
    # The CPU share of the run whose wall time is the median (the lower middle one).
    share = cpu[key, 1]
    for (k = 1; k <= n; ++k) if (wall[key, k] == w[int((n + 1) / 2)]) share = cpu[key, k]
    printf "%-8s %6d %-11s %8.2f %8.2f %6.2fx %6.2f-%5.2fx %6.2fx %8.2f %8.2f %8.2f %9.1f\n",
      name[1], name[2], name[3], mw, mf, mr, lo, hi, best, rt[key], frt[key], share, peak[key]
  }
}' "$results"
