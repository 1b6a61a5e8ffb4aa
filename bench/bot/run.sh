#!/usr/bin/env bash
# Bot connection benchmark: get_status and send_group_msg pipelined over one
# reverse-WebSocket connection, JSON and MessagePack, against the real host
# and against a bare echo peer measured in the same run.
# Usage: bench/bot/run.sh   (PONDLE_BUILD_DIR picks the build, default build/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export PONDLE_BUILD_DIR=${PONDLE_BUILD_DIR:-$here/../../build}
exec timeout 600 xvfb-run -a -s "-screen 0 1920x1080x24" node "$here/run.mjs"
