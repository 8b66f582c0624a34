#!/usr/bin/env bash
# Runs a test inside a private D-Bus session with a fresh gnome-keyring unlocked by a test
# password, and stops both afterwards. Exits 77 (skipped) when a tool is not installed.
set -u
for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed (packages dbus, gnome-keyring, libsecret-tools)"
        exit 77
    fi
done
if [ -z "${KT_IN_KEYRING_SESSION:-}" ]; then
    export KT_IN_KEYRING_SESSION=1
    exec dbus-run-session -- bash "$0" "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/kt-keyring-XXXXXX")
export HOME=$dir XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_RUNTIME_DIR=$dir/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The daemon reads the password that creates and unlocks the "login" keyring on its input.
printf '%s' "kestrune-test-password" | gnome-keyring-daemon --foreground --unlock \
    --components=secrets >/dev/null 2>&1 &
daemon=$!
ready=0
for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; then
        ready=1
        break
    fi
    sleep 0.05
done
if [ "$ready" -ne 1 ]; then
    echo "gnome-keyring-daemon did not come up"
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
    rm -rf "$dir"
    exit 1
fi

"$@"
rc=$?
kill "$daemon" 2>/dev/null
wait "$daemon" 2>/dev/null
rm -rf "$dir"
exit $rc
