#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh); each prints its ratios against a baseline measured in the same run.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$here/$build" ;; esac
export PONDLE_BUILD_DIR="$build"
status=0
for b in "$here"/bench/*/run.sh; do
  echo "== $(basename "$(dirname "$b")")"
  "$b" || status=1
done
exit $status
