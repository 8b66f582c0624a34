#!/usr/bin/env bash
# A CLAP host we did not write: Qtractor's plug-in scanner loads the .clap, walks the factory,
# creates and initialises each plug-in and must list both with their audio and MIDI ports.
# Usage: qtractor_clap_scan.sh <file.clap>. Exits 77 (skipped) where Qtractor is not installed.
set -euo pipefail
clap=$1
scanner=$(ls /usr/lib/*/qtractor/qtractor_plugin_scan 2>/dev/null | head -n 1 || true)
if [ -z "$scanner" ]; then
    echo "qtractor_plugin_scan not installed"
    exit 77
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
out=$(printf 'CLAP:%s\n' "$clap" | HOME=$home QT_QPA_PLATFORM=offscreen timeout 60 "$scanner" 2>&1)
echo "$out"
# Fields: type, name, audio ins:outs, MIDI ins:outs, control ins:outs, flags, file, index, id.
expect() {
    if ! grep -qF -- "$1" <<<"$out"; then
        echo "missing from the scanner's output: $1"
        exit 1
    fi
}
expect "CLAP|Kestrune Vido|2:2|0:0|0:0|RT|$clap|0|"
expect "CLAP|Kestrune MIDI|2:2|1:1|0:0|RT|$clap|1|"
echo "qtractor lists both plug-ins"
