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

# The NVIDIA side: a GeForce FX 5200 with an SST39VF512 flash on the PROM bus
# (examples/machines/nv-parallel.json); its own command line.
NVM="$BIN/examples/machines/nv-parallel.json"

step "tarnex-sim --machine nv-parallel.json -- -s nv-saved.rom   (save an NVIDIA board's ROM)"
"$SIM" --machine "$NVM" -- -s nv-saved.rom
echo "nv-saved.rom: $(wc -c < nv-saved.rom) bytes"

step "tarnex-mkrom ... nv-demo.rom    (a new BIOS image for this board: same device and subsystem)"
"$BIN/tarnex-mkrom" --vendor 0x10DE --device 0x0322 --length 0xC000 --seed 11 \
  --text '0x34=\x00' --text '0x56=\x34\x12' \
  --text '0x1000=\xff\x7fNV\x00\x01\x00\x00\x00\x00\x05\x02\x03\x04' nv-demo.rom
echo "nv-demo.rom: $(wc -c < nv-demo.rom) bytes"

step "tarnex-sim --machine nv-parallel.json -- -p nv-demo.rom    (erase, write, compare, version and CRC)"
mkdir -p nv-flash
"$SIM" --machine "$NVM" --report nv-report.json --dump-flash nv-flash -- -p nv-demo.rom
echo
echo "what the flash saw (from the run report):"
grep -E '"(part|erases|program_operations|bytes_changed)"' nv-report.json | sed 's/^ */  /'
dump=$(ls nv-flash/*.bin | head -1)
if cmp -s -n "$(wc -c < nv-demo.rom)" nv-demo.rom "$dump"; then
  echo "the flash after the run ($(basename "$dump")) begins with nv-demo.rom byte for byte"
else
  echo "the flash after the run differs from nv-demo.rom" >&2
  exit 1
fi
