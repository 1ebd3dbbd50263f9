#!/bin/sh
# The demo: tarnex on the built-in simulated PC (one Radeon with a parallel
# flash holding a sample BIOS), in a scratch directory under the build tree.
# Every run starts from the same freshly built machine.
set -e
BUILD=${1:-build}
BIN="$(cd "$BUILD" && pwd)"
SIM="$BIN/tarnex-sim"
CFG="$(pwd)/examples/tarnex.cfg"
WORK="$BUILD/demo"
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"
cp "$CFG" tarnex.cfg

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }

step "tarnex-sim -- -v                (the card's model name, BIOS version and sign-on text)"
"$SIM" -- -v

step "tarnex-sim -- -c                (the ROM checksum)"
"$SIM" -- -c

step "tarnex-sim -- -s saved.rom      (save the card's ROM to a file first)"
"$SIM" -- -s saved.rom
echo "saved.rom: $(wc -c < saved.rom) bytes"

step "tarnex-mkrom ... demo.rom       (a new BIOS image for this card: same device, a maker record)"
"$BIN/tarnex-mkrom" --device 0x5159 --length 0x9000 --seed 7 \
  --maker-name1 DEMO-KM --maker-version F2a --sign-on 'tarnex demo BIOS F2a\r\n' demo.rom
echo "demo.rom: $(wc -c < demo.rom) bytes"

step "tarnex-sim -- -p demo.rom       (program it: card matching, identity checks, erase, write, lock, verify)"
"$SIM" --report report.json --dump-flash . -- -p demo.rom
echo
echo "what the flash saw (from the run report):"
grep -E '"(part|erases|program_operations|bytes_changed)"' report.json | sed 's/^ */  /'
if cmp -s -n "$(wc -c < demo.rom)" demo.rom b1d0.bin; then
  echo "the flash after the run (b1d0.bin) begins with demo.rom byte for byte"
else
  echo "the flash after the run differs from demo.rom" >&2
  exit 1
fi
