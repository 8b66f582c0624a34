#!/usr/bin/env bash
# A host no one here wrote: Ardour's headless VST3 scanner loads the bundle, walks the factory,
# instantiates the classes and must list both plug-ins with their names and categories.
# Usage: ardour_vst3_scan.sh <bundle>. Exits 77 (skipped) where Ardour is not installed.
set -euo pipefail
bundle=$1
scanner=$(ls /usr/lib/ardour*/ardour-vst3-scanner 2>/dev/null | sort | tail -n 1 || true)
if [ -z "$scanner" ]; then
    echo "ardour-vst3-scanner not installed"
    exit 77
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
out=$(HOME=$home XDG_CACHE_HOME=$home/.cache LD_LIBRARY_PATH=$(dirname "$scanner") \
    timeout 60 "$scanner" -f -v "$bundle" 2>&1)
echo "$out"
expect() {
    if ! grep -qF -- "$1" <<<"$out"; then
        echo "missing from the scanner's output: $1"
        exit 1
    fi
}
expect "Found Plugin: Kestrune Vido"
expect "Found Plugin: Kestrune MIDI"
expect 'uid="5A3C9E217B4D4F0A9C2E6B13D8F04A71" name="Kestrune Vido" vendor="Kestrune" category="Fx|Tools"'
expect 'uid="7C21A5E04B6F4E128D93C1A42F5B7E08" name="Kestrune MIDI" vendor="Kestrune" category="Instrument|Generator"'
expect 'n_midi_inputs="1" n_midi_outputs="1"'
echo "ardour lists both plug-ins"
