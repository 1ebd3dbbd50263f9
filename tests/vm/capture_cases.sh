#!/bin/busybox sh
# In the VM: capture QEMU's ATI cards with tarnex-capture, run tarnex's own
# command line on the cards, and hand every file to the host on the console
# (hex, one CAPFILE block each). run.sh rebuilds them and runs the same
# commands on the simulated copy. Usage: capture_cases.sh BOOT
boot=$1
cd /work || exit 1
cp /ref/capture.cfg tarnex.cfg  # definitions whose flash test reads a register

dump() {  # dump NAME FILE
  echo "CAPFILE $1"
  od -An -v -tx1 "$2" | sed 's/^/|/'
  echo "CAPEND"
}

cards=""
for d in /sys/bus/pci/devices/*; do
  [ "$(cat "$d/vendor")" = 0x1002 ] && cards="$cards $(basename "$d")"
done
parts=""
for c in $cards; do
  parts="$parts --part rom"
  od -An -v -tx1 "/sys/bus/pci/devices/$c/config" >"/tmp/before.$c"
done
echo "CAPCARDS$cards"

same_config() {  # same_config WHAT: each card's config space against the one before
  for c in $cards; do
    od -An -v -tx1 "/sys/bus/pci/devices/$c/config" >"/tmp/after.$c"
    if cmp -s "/tmp/before.$c" "/tmp/after.$c"; then echo "CAPCONFIG $c same $1"; else echo "CAPCONFIG $c DIFFERS $1"; fi
  done
}

# Without --part: every part unknown, said and marked; on a card without a
# ROM BAR, the ROM too. Nothing more to compare there.
/bin/tarnex-capture --out /work/cap-unknown </dev/null >/tmp/unknown.out 2>&1
echo "CAPRUN unknown $?"
dump unknown.out /tmp/unknown.out
dump unknown.json /work/cap-unknown/machine.json
same_config "after the capture without --part"
case "$boot" in
  *-no-rom-bar)
    echo "CAPDONE $boot"
    exit 0
    ;;
esac

# Without root: refused with the backend's line, nothing written.
# shellcheck disable=SC2086
/bin/tarnex-atirun capture-as 65534 --out /tmp/cap-nonroot $parts </dev/null >/tmp/nonroot.out 2>&1
echo "CAPRUN nonroot $?"
dump nonroot.out /tmp/nonroot.out
[ -e /tmp/cap-nonroot/machine.json ] && echo "CAPNONROOTFILE written" || echo "CAPNONROOTFILE none"
same_config "after the capture without root"

# A signal as the capture first changes a card: held until the card is put
# back, then acted on; no machine file.
# shellcheck disable=SC2086
/bin/tarnex-atirun capture-signal INT --out /work/cap-signal $parts </dev/null >/tmp/signal.out 2>/tmp/signal.err
echo "CAPRUN signal $?"
dump signal.err /tmp/signal.err
[ -e /work/cap-signal/machine.json ] && echo "CAPSIGNALFILE written" || echo "CAPSIGNALFILE none"
same_config "after the interrupted capture"

# shellcheck disable=SC2086
/bin/tarnex-capture --out /work/cap $parts </dev/null >/tmp/capture.out 2>&1
echo "CAPRUN capture $?"
dump capture.out /tmp/capture.out
same_config "after the capture"
for f in /work/cap/*; do dump "cap/$(basename "$f")" "$f"; done

run() {  # run NAME ARGS...
  name=$1
  shift
  /bin/tarnex "$@" </dev/null >"/tmp/console.$name" 2>/dev/null
  echo "CAPRUN $name $?"
  dump "console.$name" "/tmp/console.$name"
}
run plain
run c -c
run v -v
run i -i
run s -s card.rom
[ -f card.rom ] && dump card.rom card.rom

# The ATI commands themselves, as the VM cases call them.
ati() {  # ati NAME ARGS...
  name=$1
  shift
  /bin/tarnex-atirun "$@" </dev/null >"/tmp/console.$name" 2>/dev/null
  echo "CAPRUN $name $?"
  dump "console.$name" "/tmp/console.$name"
}
n=0
for c in $cards; do
  ati "save-$n" save "$n" "ati-$n.rom"
  [ -f "ati-$n.rom" ] && dump "ati-$n.rom" "ati-$n.rom"
  n=$((n + 1))
done
ati checksum checksum
ati info info
ati listing listing
cp /ref/vgabios-ati.bin vgabios-ati.bin
ati program program 0 vgabios-ati.bin
for c in $cards; do
  od -An -v -tx1 "/sys/bus/pci/devices/$c/config" >"/tmp/after.$c"
  cmp -s "/tmp/before.$c" "/tmp/after.$c" || echo "CAPCONFIG $c DIFFERS after the commands"
done
# Last, as the driver leaves the card changed: a card a kernel driver holds
# is refused with tarnex's own line, before anything touches it.
case "$boot" in
  *-rage128p)
    insmod /lib/modules/aty128fb.ko 2>/dev/null
    for c in $cards; do
      [ -e "/sys/bus/pci/devices/$c/driver" ] && echo "CAPDRIVER $c $(basename "$(readlink "/sys/bus/pci/devices/$c/driver")")"
      od -An -v -tx1 "/sys/bus/pci/devices/$c/config" >"/tmp/before.$c"
    done
    /bin/tarnex-capture --out /work/cap-driver --part rom </dev/null >/tmp/driver.out 2>&1
    echo "CAPRUN driver $?"
    dump driver.out /tmp/driver.out
    [ -e /work/cap-driver/machine.json ] && echo "CAPDRIVERFILE written" || echo "CAPDRIVERFILE none"
    /bin/tarnex-atirun save 0 driver.rom </dev/null >/tmp/driver-save.out 2>&1
    echo "CAPRUN driver-save $?"
    dump driver-save.out /tmp/driver-save.out
    same_config "after the refusals"
    ;;
esac
echo "CAPDONE $boot"
