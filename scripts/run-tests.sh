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
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 "${labels[@]}"
