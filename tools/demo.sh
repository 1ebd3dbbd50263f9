#!/bin/sh
# The demo: tarnex on the built-in simulated PC (one Radeon with a parallel
# flash holding a sample BIOS), then on an example NVIDIA board, in a scratch
# directory under the build tree. Each command is printed whole before it
# runs, as you would type it; --state keeps each card's flash from run to run.
set -e
BUILD=${1:-build}
BIN="$(cd "$BUILD" && pwd)"
PATH="$BIN:$PATH"
CFG="$(pwd)/examples/tarnex.cfg"
WORK="$BUILD/demo"
rm -rf "$WORK"
mkdir -p "$WORK"
cp -r "$BIN/examples/machines" "$WORK/machines"
cd "$WORK"
cp "$CFG" tarnex.cfg

# The command line, each word quoted where the shell needs it.
show() {
  line=""
  for word in "$@"; do
    case $word in
      '' | *[!A-Za-z0-9_./=:@%+,-]*) word="'$(printf '%s' "$word" | sed "s/'/'\\\\''/g")'" ;;
    esac
    line="$line $word"
  done
  printf '\n\033[1m$%s\033[0m\n' "$line"
}
run() {
  show "$@"
  "$@"
}
note() { printf '\033[2m# %s\033[0m\n' "$*"; }

note "the card's model name, BIOS version and sign-on text; its ROM checksum"
run tarnex-sim -- -v
run tarnex-sim -- -c

note "save the card's ROM first; --state keeps the flash for the runs that follow"
run tarnex-sim --state state -- -s saved.rom
echo "saved.rom: $(wc -c < saved.rom) bytes"

note "a new BIOS image for this card: what its card checks read, from saved.rom; new contents"
run tarnex-mkrom --like saved.rom --seed 7 --length 0x9000 \
  --maker-name1 DEMO-KM --maker-version F2a --sign-on 'tarnex demo BIOS F2a\r\n' demo.rom

note "program it: card matching, identity checks, erase, write, lock, verify"
run tarnex-sim --state state --report report.json -- -p demo.rom
echo
echo "what the flash saw (from the run report):"
grep -E '"(part|erases|program_operations|bytes_written|bytes_changed)"' report.json | sed 's/^ */  /'
if cmp -s -n "$(wc -c < demo.rom)" demo.rom state/b1d0.bin; then
  echo "the flash after the run (state/b1d0.bin) begins with demo.rom byte for byte"
else
  echo "the flash after the run differs from demo.rom" >&2
  exit 1
fi

note "the next run starts from the state: the card now shows the new BIOS"
run tarnex-sim --state state -- -v

# The NVIDIA side: a GeForce FX 5200 with an SST39VF512 flash on the PROM bus
# (machines/nv-parallel.json); its own command line.
note "save an NVIDIA board's ROM"
run tarnex-sim --machine machines/nv-parallel.json --state nv-state -- -s nv-saved.rom
echo "nv-saved.rom: $(wc -c < nv-saved.rom) bytes"

note "a new image for this board: its IDs, subsystem and maker record from nv-saved.rom, a new version"
run tarnex-mkrom --like nv-saved.rom --seed 11 --maker-version F2a --nv-bmp 4.34.20.12 \
  --nv-sign-on 'FX5200-128 F2 AGP 8X 128MB\r\n' nv-demo.rom

note "program it: erase, write, compare, version and CRC"
run tarnex-sim --machine machines/nv-parallel.json --state nv-state --report nv-report.json --picture nv-run.svg -- -p nv-demo.rom
echo
echo "what the flash saw (from the run report):"
grep -E '"(part|erases|program_operations|bytes_written|bytes_changed)"' nv-report.json | sed 's/^ */  /'
if cmp -s -n "$(wc -c < nv-demo.rom)" nv-demo.rom nv-state/b1d0.bin; then
  echo "the flash after the run (nv-state/b1d0.bin) begins with nv-demo.rom byte for byte"
  echo "a picture of the run (the part's cells, and its work over virtual time): $(pwd)/nv-run.svg"
else
  echo "the flash after the run differs from nv-demo.rom" >&2
  exit 1
fi
run tarnex-sim --machine machines/nv-parallel.json --state nv-state -- -v
