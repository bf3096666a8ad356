#!/bin/sh
# Runs a test program in a private D-Bus session with an unlocked gnome-keyring, its keyring kept
# in a fresh temporary home that is removed afterwards: the tests never see the user's keyring.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/kv-keyring-XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -m 700 "$dir/run"
export HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
status=0
dbus-run-session -- sh -c 'printf %s pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$@"' \
    sh "$@" || status=$?
exit "$status"
