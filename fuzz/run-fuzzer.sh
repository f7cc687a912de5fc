#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed number of inputs from a fixed seed.
# Usage: run-fuzzer.sh FUZZER RUNS SCRATCH_DIR CORPUS_DIR
set -euo pipefail
fuzzer=$1 runs=$2 scratch=$3 corpus=$4
rm -rf "$scratch"
mkdir -p "$scratch"
exec "$fuzzer" -runs="$runs" -seed=1 -print_final_stats=1 "$scratch" "$corpus"
