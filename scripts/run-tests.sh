#!/usr/bin/env bash
# Runs the whole test suite of a configured and built tree: starts a Firebird server for the
# run when the tree has database tests and none is running, runs ctest on both cores, and stops
# what it started. NUVSEC_TEST_LABELS (a ctest -L regular expression over the test programs'
# names) runs only the tests of those programs.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)

if [[ -x "$here/firebird.sh" ]]; then
  # shellcheck source=/dev/null
  source "$here/firebird.sh"
  firebird_start
  trap firebird_stop EXIT
fi

# Short fixed-length fuzzing runs first, when the clang tree was built.
if [[ -d "$build/fuzz" ]]; then
  ctest --test-dir "$build/fuzz" -R '^fuzz_.*_runs$' --output-on-failure -j "$(nproc)" --timeout 600
fi
labels=()
if [[ -n "${NUVSEC_TEST_LABELS:-}" ]]; then labels=(-L "$NUVSEC_TEST_LABELS"); fi
if ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "${labels[@]}"; then
  exit 0
fi
# LeakSanitizer's own tracer can crash at a process's exit ("Tracer caught signal 11",
# "LeakSanitizer has encountered a fatal error") without any report about our code. Whether it
# does depends on the process's memory layout, which the size of the environment shifts: a
# test that failed only that way runs once more with a larger environment. Any other failure,
# and any sanitizer report, fails the run.
failed_list=$build/Testing/Temporary/LastTestsFailed.log
if [[ ${ASAN_OPTIONS:-} == *detect_leaks=1* && -s $failed_list ]]; then
  log=$build/Testing/Temporary/LastTest.log
  tracer_only=1
  while IFS=: read -r _ name; do
    # The test's own section of the log: from its name to the next test's.
    section=$(awk -v t="$name" '$0 ~ "^[0-9]+/[0-9]+ Testing: " t "$" {on = 1; next}
                                  on && /^[0-9]+\/[0-9]+ Testing: / {exit} on' "$log")
    if ! grep -q 'LeakSanitizer has encountered a fatal error' <<<"$section" ||
       grep -q 'ERROR: [A-Za-z]*Sanitizer\|SUMMARY: [A-Za-z]*Sanitizer\|runtime error:' <<<"$section"; then
      tracer_only=0
    fi
  done <"$failed_list"
  if ((tracer_only)); then
    echo "run-tests: the failures above are LeakSanitizer tracer crashes; running them once more" >&2
    NUVSEC_LAYOUT_PAD=$(printf '%064d' 0) \
      ctest --test-dir "$build" --output-on-failure --timeout 600 --rerun-failed && exit 0
  fi
fi
exit 1
