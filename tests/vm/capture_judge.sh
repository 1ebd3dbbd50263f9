#!/bin/sh
# On the host: judges one capture boot of the VM suite. Rebuilds the files the
# VM printed (capture_cases.sh), then runs tarnex's command line on the
# simulated copy of the captured cards and compares with the real cards.
# Prints one "test-vm: PASS|FAIL" line per check. Usage:
#   capture_judge.sh BUILD_DIR SERIAL_LOG WORK_DIR TARNEX_CFG REFERENCE_ROM
set -u
BUILD=$1 LOG=$2 WORK=$3 CFG=$4 REF=$5
boot=$(basename "$WORK")
rm -rf "$WORK"
mkdir -p "$WORK/card/cap" "$WORK/copy"

pass() { echo "test-vm: PASS $boot/$1: $2"; }
fail() {
  echo "test-vm: FAIL $boot/$1: $2"
  [ -n "${3:-}" ] && [ -f "$3" ] && sed 's/^/    /' "$3" | head -n 40
}

# CAPFILE NAME, |hex lines, CAPEND -> card/NAME
perl -ne '
  BEGIN { $dir = shift @ARGV }
  s/\r//g;
  if (/^CAPFILE (\S+)$/) { open($f, ">", "$dir/$1") or die "$1: $!"; binmode $f; next }
  if (/^CAPEND$/) { close $f if $f; undef $f; next }
  if ($f && s/^\|//) { print $f pack("H*", join("", split)) }
' "$WORK/card" "$LOG"

tr -d '\r' <"$LOG" >"$WORK/serial.txt"
grep -q "^CAPDONE $boot" "$WORK/serial.txt" || { fail boot "the capture cases did not finish" "$WORK/serial.txt"; exit 0; }

cards=$(sed -n 's/^CAPCARDS//p' "$WORK/serial.txt")
ncards=$(echo $cards | wc -w)
if grep -q '^CAPCONFIG .* DIFFERS' "$WORK/serial.txt"; then
  fail config "configuration space differs: $(grep '^CAPCONFIG .* DIFFERS' "$WORK/serial.txt" | tr '\n' ' ')"
else
  pass config "configuration space equals the one before, after every capture and command ($ncards cards)"
fi

# Without --part: status 2, one clear line per card for what the copy
# lacks, and a machine file the simulator takes.
case "$boot" in
  *-no-rom-bar) lacks="ati.flash: ROM BAR unassigned (30h reads 00000000h): ROM not read, the copy has no flash" ;;
  *) lacks="ati.flash: flash part unknown: a parallel part tells its ID only in its ID mode" ;;
esac
status=$(sed -n 's/^CAPRUN unknown //p' "$WORK/serial.txt")
missing=""
for c in $cards; do
  grep -qF "$c: NOT CAPTURED: $lacks" "$WORK/card/unknown.out" || missing="$missing $c"
done
if [ "$status" != 2 ]; then fail unknown "status $status without --part, want 2" "$WORK/card/unknown.out"
elif [ -n "$missing" ]; then fail unknown "no line \"NOT CAPTURED: $lacks\" for$missing" "$WORK/card/unknown.out"
else pass unknown "status 2, each card marked: $lacks"; fi
mkdir -p "$WORK/unknown"
cp "$CFG" "$WORK/unknown/tarnex.cfg"
(cd "$WORK/unknown" && "$BUILD/tarnex-sim" --machine ../card/unknown.json -- -c </dev/null >console 2>stderr)
got=$?
# every run on the copy says what it lacks, one line per card
said=$(grep -c "^tarnex-sim: ../card/unknown.json: not captured: devices\[[0-9]\]\.${lacks%%: *}: ${lacks#*: }" \
  "$WORK/unknown/stderr")
if [ "$got" = 126 ]; then fail unknown-file "the simulator refused the machine file" "$WORK/unknown/stderr"
elif [ "$said" != "$ncards" ]; then
  fail unknown-file "$said lines \"not captured: devices[N].$lacks\" on the simulator's standard error, want $ncards" \
    "$WORK/unknown/stderr"
else pass unknown-file "the simulator takes the partial machine file (tarnex -c: status $got) and says what the copy lacks"; fi
case "$boot" in
  *-no-rom-bar) exit 0 ;;
esac

# Without root: status 1, the backend's line, no machine file.
status=$(sed -n 's/^CAPRUN nonroot //p' "$WORK/serial.txt")
if [ "$status" != 1 ]; then fail nonroot "status $status without root, want 1" "$WORK/card/nonroot.out"
elif ! grep -q '^tarnex: cannot .*: tarnex must run as root$' "$WORK/card/nonroot.out"; then
  fail nonroot "no line \"tarnex: cannot ...: tarnex must run as root\"" "$WORK/card/nonroot.out"
elif ! grep -q '^CAPNONROOTFILE none' "$WORK/serial.txt"; then fail nonroot "a machine file was written"
else pass nonroot "refused without root: $(grep 'must run as root' "$WORK/card/nonroot.out" | head -n 1)"; fi

# An interrupt as the capture first changes a card: the card put back, then
# the signal acted on, with the backend's two lines; no machine file.
status=$(sed -n 's/^CAPRUN signal //p' "$WORK/serial.txt")
want="tarnex: interrupt received; putting the card back before stopping
tarnex: card put back; stopping on SIGINT"
said=$(grep -E '^tarnex: (interrupt received|card put back)' "$WORK/card/signal.err")
if [ "$status" != 130 ]; then fail signal "status $status, want 130 (ended by SIGINT)" "$WORK/card/signal.err"
elif [ "$said" != "$want" ]; then fail signal "the guard's lines are not the two expected" "$WORK/card/signal.err"
elif ! grep -q '^CAPSIGNALFILE none' "$WORK/serial.txt"; then fail signal "a machine file was written"
else pass signal "held until the card was put back, then ended by SIGINT; no machine file"; fi

status=$(sed -n 's/^CAPRUN capture //p' "$WORK/serial.txt")
if [ "$status" = 0 ]; then pass capture "status 0, $(grep -c ': 1002:' "$WORK/card/capture.out") cards"
else fail capture "status $status" "$WORK/card/capture.out"; fi

# The definitions' flash test reads F8h: the card passes it, so the copy
# must hold the register as the card shows it (or the copy-listing and
# copy-program runs below say "Flash not detected" where the card does not).
if grep -q 'Flash not detected' "$WORK/card/console.listing" "$WORK/card/console.program"; then
  fail registers "precondition: the card fails the definitions' flash test" "$WORK/card/console.listing"
elif ! grep -q '"0x00F8": "0x01000000"' "$WORK/card/cap/machine.json"; then
  fail registers "the machine file lacks register F8h as the card shows it" "$WORK/card/cap/machine.json"
else pass registers "register F8h, which the definitions' flash test reads, captured as the card shows it"; fi

# The captured ROM images hold vgabios-ati.bin as QEMU serves it: its own
# device ID patched into the PCI data structure, byte 6 moved to keep the sum.
pcir=$(od -An -j24 -N2 -tu2 "$REF" | tr -d ' ')
len=$(($(od -An -j2 -N1 -tu1 "$REF" | tr -d ' ') * 512))
for rom in "$WORK"/card/cap/*.rom "$WORK"/card/ati-*.rom; do
  [ -f "$rom" ] || { fail image "no ROM image captured"; continue; }
  n=$(basename "$rom")
  if [ "$(wc -c <"$rom")" -lt "$len" ]; then
    fail "image-$n" "$(wc -c <"$rom") bytes, shorter than vgabios-ati.bin's $len"
    continue
  fi
  other=$(cmp -l -n "$len" "$REF" "$rom" 2>/dev/null | awk -v p="$pcir" '$1 != 7 && $1 != p + 7 && $1 != p + 8' | wc -l)
  if [ "$other" = 0 ]; then pass "image-$n" "the first $len bytes are vgabios-ati.bin's (ID bytes as QEMU patches them)"
  else fail "image-$n" "$other bytes differ from vgabios-ati.bin"; fi
done

# The same commands on the copy: same arguments, same definitions, the
# same console and exit status. tarnex's own command line first, then the ATI
# commands (tarnex-atirun), one save per card.
cp "$CFG" "$WORK/copy/tarnex.cfg"
cp "$REF" "$WORK/copy/vgabios-ati.bin"
runs="plain|tarnex-sim|
c|tarnex-sim|-c
v|tarnex-sim|-v
i|tarnex-sim|-i
s|tarnex-sim|-s card.rom"
n=0
while [ "$n" -lt "$ncards" ]; do
  runs="$runs
save-$n|tarnex-atirun-sim|save $n ati-$n.rom"
  n=$((n + 1))
done
runs="$runs
checksum|tarnex-atirun-sim|checksum
info|tarnex-atirun-sim|info
listing|tarnex-atirun-sim|listing
program|tarnex-atirun-sim|program 0 vgabios-ati.bin"
while IFS='|' read -r run program args; do
  want=$(sed -n "s/^CAPRUN $run //p" "$WORK/serial.txt")
  # shellcheck disable=SC2086
  (cd "$WORK/copy" && "$BUILD/$program" --machine ../card/cap/machine.json -- $args </dev/null \
     >"console.$run" 2>"stderr.$run")
  got=$?
  if [ -z "$want" ]; then
    fail "copy-$run" "no result from the card"
  elif [ "$got" != "$want" ]; then
    fail "copy-$run" "status $got on the copy, $want on the card ($args)" "$WORK/copy/stderr.$run"
  elif ! cmp -s "$WORK/card/console.$run" "$WORK/copy/console.$run"; then
    diff "$WORK/card/console.$run" "$WORK/copy/console.$run" >"$WORK/copy/diff.$run"
    fail "copy-$run" "the copy's console differs from the card's ($args)" "$WORK/copy/diff.$run"
  else
    pass "copy-$run" "${args:-no arguments}: status $got, console byte for byte the card's ($(wc -c <"$WORK/copy/console.$run") bytes)"
  fi
done <<EOF
$runs
EOF

# The saved files: the copy's equal the card's (tarnex -s saves nothing
# here: the family line stops it on both).
for f in card.rom $(cd "$WORK/card" && ls ati-*.rom 2>/dev/null); do
  if [ ! -f "$WORK/card/$f" ] && [ ! -f "$WORK/copy/$f" ]; then
    pass "saved-$f" "saved by neither the card nor the copy"
  elif cmp -s "$WORK/card/$f" "$WORK/copy/$f"; then
    pass "saved-$f" "the file saved from the copy equals the card's ($(wc -c <"$WORK/card/$f") bytes)"
  else
    fail "saved-$f" "the file saved from the copy differs from the card's (or is missing)"
  fi
done

# A card a kernel driver holds: the capture refuses it with the line and
# status of the ATI save, and writes nothing.
if grep -q '^CAPRUN driver ' "$WORK/serial.txt"; then
  status=$(sed -n 's/^CAPRUN driver //p' "$WORK/serial.txt")
  want=$(sed -n 's/^CAPRUN driver-save //p' "$WORK/serial.txt")
  driver=$(sed -n 's/^CAPDRIVER [^ ]* //p' "$WORK/serial.txt" | head -n 1)
  if [ -z "$driver" ]; then fail driver "precondition: no driver bound to the card"
  elif [ "$status" != 1 ] || [ "$want" != 1 ]; then
    fail driver "status $status (the save: $want), want 1" "$WORK/card/driver.out"
  elif ! cmp -s "$WORK/card/driver.out" "$WORK/card/driver-save.out"; then
    diff "$WORK/card/driver-save.out" "$WORK/card/driver.out" >"$WORK/driver.diff"
    fail driver "the capture's refusal differs from the save's" "$WORK/driver.diff"
  elif ! grep -q "is in use by the kernel driver $driver" "$WORK/card/driver.out"; then
    fail driver "no refusal line" "$WORK/card/driver.out"
  elif ! grep -q '^CAPDRIVERFILE none' "$WORK/serial.txt"; then fail driver "a machine file was written"
  else pass driver "a card $driver holds is refused with the save's line, status 1, nothing written"; fi
fi
