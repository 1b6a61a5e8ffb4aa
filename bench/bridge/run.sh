#!/usr/bin/env bash
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export PONDLE_BUILD_DIR=${PONDLE_BUILD_DIR:-$here/../../build}
exec xvfb-run -a -s "-screen 0 1920x1080x24" node "$here/run.mjs"
