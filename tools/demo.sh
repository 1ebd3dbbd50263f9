#!/bin/sh
# The demo: tarnex on the built-in simulated PC (one Radeon with a parallel
# flash holding a sample BIOS), in a scratch directory under the build tree.
set -e
BUILD=${1:-build}
SIM="$(cd "$BUILD" && pwd)/tarnex-sim"
CFG="$(pwd)/examples/tarnex.cfg"
WORK="$BUILD/demo"
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"
cp "$CFG" tarnex.cfg

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }

step "tarnex-sim                      (no command: banner, family line and help)"
"$SIM" || true

step "tarnex-sim -- -s saved.rom      (save the card's ROM to a file)"
"$SIM" --report report.json --dump-flash . -- -s saved.rom
echo "saved.rom: $(wc -c < saved.rom) bytes"
echo "the flash after the run is b1d0.bin; the report says what the hardware saw:"
grep -E '"(part|erases|program_operations|bytes_changed)"' report.json | sed 's/^ */  /'
