#!/usr/bin/env bash
# Runs every test: host suites, web unit tests and the end-to-end tests in the
# real host. Windows need a display and the token store a Secret Service, so
# everything runs inside Xvfb and a private D-Bus session with an unlocked keyring.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$here/$build" ;; esac

if [ -z "${PONDLE_TEST_SESSION:-}" ]; then
  export PONDLE_TEST_SESSION=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$build"
fi

# An unlocked login keyring for the Secret Service tests.
export XDG_DATA_HOME=$(mktemp -d /tmp/pondle-test-data.XXXXXX)
printf 'pondle-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true

export PONDLE_BUILD_DIR="$build"
export PONDLE_TEST_OUTPUT="$here/test-output"
mkdir -p "$PONDLE_TEST_OUTPUT"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
