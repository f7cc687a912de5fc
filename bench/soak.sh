#!/usr/bin/env bash
# Soak: many sync runs of one service process against a school whose cards keep changing, to
# see that the process does not grow (memory, descriptors, threads) or slow down.
#
# usage: bench/soak.sh [--runs N] [--cards N] [--change PERCENT] [--every N] [BUILD]
#   --runs N         sync runs (default 1000)
#   --cards N        cards of the school (default 5000)
#   --change P       percent of the cards changed before each run (default 1)
#   --every N        report after every N runs (default 100)
#   BUILD            build tree with bin/NuvSyncTav, bin/tav-stub, bin/nuvsec-core (default build)
#
# Needs a Firebird server: the one NUVSEC_TEST_FB_HOST/PORT and ISC_USER/ISC_PASSWORD name
# (eval "$(scripts/firebird.sh env)"), or one this script starts and stops. A fresh
# installation database is made for the run. Every change renames a person and moves the
# card's updated_at forward, so incremental runs fetch it; every 24th run is a full sync.
#
# Prints one line per report: runs done, the service's resident memory (VmRSS, kB), open file
# descriptors, threads, the sync time (ms, as nuvsec-core waited for the answer) of the last
# block, mean and maximum, and the users the last run changed. Failed runs are counted and their
# message printed.
set -euo pipefail

runs=1000 cards=5000 change=1 every=100 build=build
while (($#)); do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --cards) cards=$2; shift 2 ;;
    --change) change=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    -h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d /tmp/nuvsec-soak-XXXXXX)
stub_pid= service_pid=

cleanup() {
  set +e
  if [[ -n $service_pid ]]; then kill "$service_pid"; wait "$service_pid"; fi 2>/dev/null
  if [[ -n $stub_pid ]]; then kill -9 "$stub_pid"; wait "$stub_pid"; fi 2>/dev/null
  [[ -n ${db_path:-} ]] && rm -f "$db_path"
  [[ ${started_firebird:-0} == 1 ]] && firebird_stop
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -z ${NUVSEC_TEST_FB_HOST:-} ]]; then
  # shellcheck source=/dev/null
  source "$here/scripts/firebird.sh"
  firebird_start
  started_firebird=1
fi
db_dir=${NUVSEC_TEST_FB_DIR:-$work}
chmod 777 "$work"
db_path="$db_dir/soak-$$.fdb"
"$here/installation/create-db.sh" "$NUVSEC_TEST_FB_HOST/$NUVSEC_TEST_FB_PORT:$db_path" >/dev/null

# The school: one card per line, every tenth person with a second card; all active.
awk -v n="$cards" 'BEGIN {
  printf "["
  person = 5000
  for (i = 0; i < n; ++i) {
    if (i == 0 || i % 10 != 5) ++person
    kind = (i % 10 < 8) ? "S" : "T"
    printf "%s{\"card_id\":%d,\"person_id\":%d,\"person_code\":\"%011d\",", (i ? ",\n" : ""), 100000 + i, person, 30001010000 + person
    printf "\"person_name_first\":\"Eesnimi\",\"person_name_last\":\"Perenimi%d\",", person
    printf "\"card_number\":\"%s372%09dA\",\"card_chip_number\":\"%08X\",", kind, i, 16777216 + i * 7919
    printf "\"card_active\":true,\"activation_date\":\"2023-09-01\",\"expiration_date\":\"2027-08-31\","
    printf "\"updated_at\":\"2024-01-01 00:00:00 GMT\"}"
  }
  print "]"
}' >"$work/cards.json"

# shellcheck source=scripts/ports.sh
source "$here/scripts/ports.sh"
stub_port=$(free_tcp_port) || { echo "soak: no free TCP port" >&2; exit 1; }
control_port=$(free_tcp_port) || { echo "soak: no free TCP port" >&2; exit 1; }

start_stub() {
  "$bin/tav-stub" --data "$work/cards.json" --port "$stub_port" --quiet >"$work/stub.out" 2>&1 &
  stub_pid=$!
  for _ in $(seq 100); do
    grep -q "listening on port" "$work/stub.out" 2>/dev/null && return
    sleep 0.05
  done
  echo "soak.sh: the registry stand-in did not start: $(cat "$work/stub.out")" >&2
  exit 1
}
restart_stub() {
  kill -9 "$stub_pid" 2>/dev/null || true
  wait "$stub_pid" 2>/dev/null || true
  start_stub
}

dword() { printf 'dword:%08x' "$1"; }
key='HKEY_LOCAL_MACHINE\Software\Nuvsec\Rizorizuduvi\Clients\TAV'
cat >"$work/registry.reg" <<REG
[$key]
"Version"=dword:00000001

[$key\\Server]
"Port"=$(dword "$control_port")

[$key\\Andmebaas]
"Serveri aadress"="$NUVSEC_TEST_FB_HOST"
"Pordinumber"=$(dword "$NUVSEC_TEST_FB_PORT")
"Andmebaasi nimetus"="$db_path"
"Kasutajatunnus"="$ISC_USER"
"Parool"="$ISC_PASSWORD"

[$key\\TAV Server]
"URL"="http://127.0.0.1:$stub_port/api/v1/"
"Kool"="Soak"
REG

start_stub
NUVSEC_REGISTRY="$work/registry.reg" NUVSEC_EVENTLOG="$work/eventlog.txt" \
  NUVSEC_CRASH_DIR="$work/crash" NUVSEC_DEBUG_LOG_DIR="$work/debuglogs" \
  "$bin/NuvSyncTav" /SVC >"$work/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 200); do
  grep -q "is now online" "$work/eventlog.txt" 2>/dev/null && break
  sleep 0.1
done
grep -q "is now online" "$work/eventlog.txt" || { echo "soak.sh: the service did not start" >&2; cat "$work/eventlog.txt" >&2; exit 1; }

changed_per_run=$(((cards * change + 99) / 100))
echo "soak: $runs runs, $cards cards, $changed_per_run changed per run, service pid $service_pid"
printf '%6s %10s %5s %8s %9s %8s %8s %7s\n' runs rss_kb fds threads mean_ms max_ms changes failed

failed=0 block_sum=0 block_max=0 block_n=0
for ((run = 1; run <= runs; ++run)); do
  if ((run > 1)); then
    # Rename the people of the next cards and move their change time forward.
    awk -v run="$run" -v k="$changed_per_run" -v n="$cards" '
      BEGIN { first = ((run - 2) * k) % n; stamp = sprintf("2025-01-01 %02d:%02d:%02d GMT", int(run / 3600) % 24, int(run / 60) % 60, run % 60) }
      {
        line = NR - 1
        if ((line - first + n) % n < k) {
          sub(/"person_name_first":"[^"]*"/, "\"person_name_first\":\"Nimi" run "\"")
          sub(/"updated_at":"[^"]*"/, "\"updated_at\":\"" stamp "\"")
        }
        print
      }' "$work/cards.json" >"$work/cards.next" && mv "$work/cards.next" "$work/cards.json"
    restart_stub
  fi
  start_ns=$(date +%s%N)
  out=$("$bin/nuvsec-core" --port "$control_port" --timeout 600000 --json sync quit 2>&1 || true)
  ms=$((($(date +%s%N) - start_ns) / 1000000))
  if ! grep -q '"step":"reply","name":"SyncData".*"status":"1"' <<<"$out"; then
    ((++failed))
    echo "run $run failed: $(grep -o '"message":"[^"]*"' <<<"$out" | head -1)" >&2
  fi
  block_sum=$((block_sum + ms)) block_n=$((block_n + 1))
  ((ms > block_max)) && block_max=$ms
  if ((run % every == 0 || run == runs)); then
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$service_pid/status")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$service_pid/status")
    fds=$(find "/proc/$service_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
    changes=$(grep -o 'Muudatusi viimases tsüklis: [0-9]*' <<<"$out" | grep -o '[0-9]*$' || echo -)
    printf '%6d %10d %5d %8d %9d %8d %8s %7d\n' "$run" "$rss" "$fds" "$threads" \
      $((block_sum / block_n)) "$block_max" "$changes" "$failed"
    block_sum=0 block_max=0 block_n=0
  fi
done
if [[ -d $work/crash ]] && [[ -n $(ls -A "$work/crash") ]]; then
  echo "soak.sh: crash reports were written:" >&2
  cat "$work/crash"/* >&2
  exit 1
fi
((failed == 0))
