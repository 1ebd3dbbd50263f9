#!/bin/sh
# Boots throwaway QEMU VMs with the emulated ATI cards and runs the VM cases
# (tests/vm/vm_cases.cpp) inside them. Usage: run.sh BUILD_DIR
# The Debian kernel and its modules are fetched once and kept in BUILD_DIR/vm.
set -eu

BUILD=$(cd "$1" && pwd)
SRC=$(cd "$(dirname "$0")/../.." && pwd)
VM=$BUILD/vm
REF=/usr/share/seabios/vgabios-ati.bin
BOOT_TIMEOUT=${TARNEX_VM_BOOT_TIMEOUT:-90}
mkdir -p "$VM"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
fail_setup() { echo "test-vm: $*" >&2; exit 1; }
T0=$(now)

# ---- host packages ----------------------------------------------------------
PKGS="qemu-system-x86 seabios busybox-static cpio xz-utils"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  [ "$(id -u)" = "0" ] || fail_setup "missing Debian packages:$missing (apt-get install$missing, or run as root)"
  echo "test-vm: installing:$missing"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing >/dev/null
  apt-get clean  # CI runs this again and again: keep no package archives
fi
[ -r "$REF" ] || fail_setup "no $REF"

# ---- kernel: the one linux-image-amd64 depends on, kept between runs ---------
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}
KPKG=$(kernel_package)
if [ -z "$KPKG" ]; then
  cached=$(ls -d "$VM"/kernel/linux-image-* 2>/dev/null | tail -n 1)
  if [ -n "$cached" ] && [ -s "$cached/vmlinux" ]; then
    KPKG=$(basename "$cached")
  else
    [ "$(id -u)" = "0" ] || fail_setup "cannot resolve the kernel package of linux-image-amd64"
    apt-get update -q >/dev/null
    KPKG=$(kernel_package)
  fi
fi
[ -n "$KPKG" ] || fail_setup "cannot resolve the kernel package of linux-image-amd64"
KDIR=$VM/kernel/$KPKG
if [ ! -s "$KDIR/vmlinux" ] || [ ! -s "$KDIR/aty128fb.ko" ]; then
  echo "test-vm: fetching $KPKG"
  rm -rf "$KDIR"
  mkdir -p "$KDIR/dl"
  (cd "$KDIR/dl" && apt-get download "$KPKG" >/dev/null 2>&1) || fail_setup "apt-get download $KPKG failed"
  dpkg-deb -x "$KDIR"/dl/*.deb "$KDIR/x"
  bz=$(ls "$KDIR"/x/boot/vmlinuz-* | head -n 1)
  # The uncompressed kernel boots by its PVH entry, far faster under TCG
  # than the bzImage's own decompressor.
  off=$(LC_ALL=C grep -obUaP '\xFD7zXZ\x00' "$bz" | head -n 1 | cut -d: -f1)
  [ -n "$off" ] || fail_setup "no XZ stream in $bz"
  tail -c +$((off + 1)) "$bz" | xz -dc --single-stream >"$KDIR/vmlinux.tmp" 2>/dev/null || true
  [ -s "$KDIR/vmlinux.tmp" ] || fail_setup "could not unpack $bz"
  mod=$(find "$KDIR/x/lib/modules" -name 'aty128fb.ko*' | head -n 1)
  [ -n "$mod" ] || fail_setup "no aty128fb module in $KPKG"
  case "$mod" in
    *.xz) xz -dc "$mod" >"$KDIR/aty128fb.ko" ;;
    *.zst) zstd -dqc "$mod" >"$KDIR/aty128fb.ko" ;;
    *) cp "$mod" "$KDIR/aty128fb.ko" ;;
  esac
  mv "$KDIR/vmlinux.tmp" "$KDIR/vmlinux"
  rm -rf "$KDIR/dl" "$KDIR/x"
fi

# ---- initramfs: busybox, the static programs, the reference ROM, tarnex.cfg --
for f in tarnex-vmtest tarnex-static; do
  [ -x "$BUILD/$f" ] || fail_setup "$BUILD/$f not built"
done
ROOT=$VM/initramfs
rm -rf "$ROOT"
mkdir -p "$ROOT/bin" "$ROOT/proc" "$ROOT/sys" "$ROOT/dev" "$ROOT/tmp" "$ROOT/ref" "$ROOT/work" "$ROOT/lib/modules"
cp /bin/busybox "$ROOT/bin/busybox"
cp "$BUILD/tarnex-vmtest" "$ROOT/bin/tarnex-vmtest"
cp "$BUILD/tarnex-static" "$ROOT/bin/tarnex"
cp "$REF" "$ROOT/ref/vgabios-ati.bin"
cp "$KDIR/aty128fb.ko" "$ROOT/lib/modules/aty128fb.ko"
cp "$SRC/tests/vm/init" "$ROOT/init"
chmod 755 "$ROOT/init"
cat >"$ROOT/work/tarnex.cfg" <<'CFG'
; QEMU's ati-vga models; the flash line names a part these ROM windows do not answer as
asic 5159 FFFF RV100 FFFF 0 0
asic 5046 FFFF RAGE128P FFFF 0 0
rom D5BF SST39VF010 20000 0
CFG
# --- capture cases ---
# tarnex-capture in the VM (tests/vm/capture_cases.sh), its copy judged on the
# host (tests/vm/capture_judge.sh): rv100 and rage128p, pc and q35, one and
# two cards.
[ -x "$BUILD/tarnex-capture-static" ] || fail_setup "$BUILD/tarnex-capture-static not built"
[ -x "$BUILD/tarnex-sim" ] || fail_setup "$BUILD/tarnex-sim not built"
for f in tarnex-atirun-static tarnex-atirun-sim; do
  [ -x "$BUILD/$f" ] || fail_setup "$BUILD/$f not built"
done
# The capture boots' definitions: the flash-presence test reads CONFIG_MEMSIZE
# (F8h), which QEMU's cards answer with their 16 MB of video memory, so a copy
# that lacks the register fails the test the card passes.
cat >"$ROOT/ref/capture.cfg" <<'CFG'
; QEMU's ati-vga models, the flash test on their video memory size
asic 5159 FFFF RV100 00F8 FFFFFFFF 01000000
asic 5046 FFFF RAGE128P 00F8 FFFFFFFF 01000000
rom D5BF SST39VF010 20000 0
CFG
cp "$BUILD/tarnex-capture-static" "$ROOT/bin/tarnex-capture"
cp "$BUILD/tarnex-atirun-static" "$ROOT/bin/tarnex-atirun"
# --rehearse finds its simulator beside itself
for f in tarnex-sim-static tarnex-atirun-sim-static; do
  [ -x "$BUILD/$f" ] || fail_setup "$BUILD/$f not built"
done
cp "$BUILD/tarnex-sim-static" "$ROOT/bin/tarnex-sim"
cp "$BUILD/tarnex-atirun-sim-static" "$ROOT/bin/tarnex-atirun-sim"
cp "$SRC/tests/vm/capture_cases.sh" "$ROOT/bin/capture_cases.sh"
CAP_BOOTS="cap-pc-rv100|pc|-device ati-vga,model=rv100|
cap-q35-rage128p|q35|-device ati-vga,model=rage128p|
cap-pc-two-cards|pc|-device ati-vga,model=rage128p,addr=02.0 -device ati-vga,model=rv100,addr=03.0|
cap-q35-two-cards|q35|-device ati-vga,model=rv100,addr=02.0 -device ati-vga,model=rage128p,addr=03.0|
cap-pc-no-rom-bar|pc|-device ati-vga,model=rv100,rombar=0|"
# --- end capture cases ---
# The guest's files live in its 256 MB of memory: the programs go in without
# their debug information.
command -v strip >/dev/null && strip --strip-debug "$ROOT"/bin/tarnex*
# root's files in the guest whoever builds it: tarnex there, as root, reads
# only a definition file root owns
(cd "$ROOT" && find . | cpio -o -H newc -R 0:0 --quiet) >"$VM/initramfs.cpio"
# A card whose flash is blank: 64 KB of FFh as its option ROM.
head -c 65536 /dev/zero | tr '\000' '\377' >"$VM/blank.rom"

# ---- the boots -----------------------------------------------------------------
if [ -w /dev/kvm ] && grep -qE '\b(vmx|svm)\b' /proc/cpuinfo; then
  ACCEL="-accel kvm -cpu host"
else
  ACCEL="-accel tcg -cpu max"
fi
# name | machine | devices | cases that must pass
BOOTS="pc-rv100|pc|-device ati-vga,model=rv100|family save windows checksum info listing program nonroot program-to-the-flash signal-save-before signal-save-session signal-save-pause signal-program-before signal-program-session signal-program-erase signal-program-write signal-program-pause signal-program-hangup rom-bar-unassigned register-bar-zero rehearse-save rehearse-checksum rehearse-tarnex-save rehearse-tarnex-checksum rehearse-wrong-image rehearse-no-flash rehearse-part-rom rehearse-program-goes-on rehearse-interrupted rehearse-interrupted-copy rehearse-no-simulator
q35-rv100-pcie-displays|q35|-device ati-vga,model=rv100 -device pcie-root-port,id=rp1,chassis=1 -device bochs-display,bus=rp1 -device pcie-root-port,id=rp2,chassis=2 -device bochs-display,bus=rp2|family-pcie-display save
pc-rage128p|pc|-device ati-vga,model=rage128p|save checksum info driver-refused driver-revoked save-after-unbind program-to-the-flash driver-mid-write
q35-two-cards|q35|-device ati-vga,model=rv100,addr=02.0 -device ati-vga,model=rage128p,addr=03.0|save-0 save-1 windows-0 windows-1 listing
pc-blank-rom|pc|-device ati-vga,model=rv100,romfile=$VM/blank.rom|blank-save blank-program
pc-no-rom-bar|pc|-device ati-vga,model=rv100,rombar=0|no-rom-bar
pc-held-display|pc|-device ati-vga,model=rage128p,addr=02.0 -device ati-vga,model=rv100,addr=03.0|held-bench held-save held-checksum held-listing held-program held-rehearse-save held-untouched
pc-at-once-1|pc|-device ati-vga,model=rv100|at-once-saves at-once-save-program
pc-at-once-2|pc|-device ati-vga,model=rv100|at-once-saves at-once-save-program
q35-bridge|q35|-device pcie-root-port,id=rp1,chassis=1 -device ati-vga,model=rv100,bus=rp1 -device qemu-xhci|save surroundings"

SETUP_S=$(elapsed "$T0")
echo "test-vm: $KPKG, ${ACCEL#-accel }, set-up ${SETUP_S}s"
TB=$(now)
while IFS='|' read -r name machine devices cases; do
  (
    t=$(now)
    # shellcheck disable=SC2086
    timeout "$BOOT_TIMEOUT" qemu-system-x86_64 -M "$machine" $ACCEL -m 256 -nodefaults -no-user-config \
      -vga none -display none -monitor none -serial "file:$VM/$name.log" -no-reboot \
      -kernel "$KDIR/vmlinux" -initrd "$VM/initramfs.cpio" $devices \
      -append "console=ttyS0 panic=-1 quiet tarnex.boot=$name" >"$VM/$name.qemu" 2>&1
    echo $? >"$VM/$name.rc"
    elapsed "$t" >"$VM/$name.time"
  ) &
done <<EOF
$BOOTS
$CAP_BOOTS
EOF
wait
BOOTS_S=$(elapsed "$TB")

# ---- judging ---------------------------------------------------------------------
# The checksum of the card's image, computed here from the reference file:
# QEMU patches the card's device ID into the PCI data structure and moves
# byte 6 so the byte sum stays.
host_checksum() {
  od -An -v -tu1 "$REF" | awk -v dev="$1" '
    { for (i = 1; i <= NF; i++) b[n++] = $i }
    END {
      len = b[2] * 512; p = b[24] + 256 * b[25]
      old = b[p + 6] + 256 * b[p + 7]
      if (old != dev) {
        delta = (old % 256) + int(old / 256) - (dev % 256) - int(dev / 256)
        b[6] = (b[6] + delta + 256) % 256; b[p + 6] = dev % 256; b[p + 7] = int(dev / 256)
      }
      for (i = 0; i < len; i++) s += b[i]
      s += 255 * (65536 - len)
      printf "0x%04X %d\n", s % 65536, len
    }'
}

passed=0
failed=0
# the block of one case: its VMCASE line and the output lines after it
block() { awk -v c="$2" '/^VMCASE / { on = ($2 == c) } on' "$1"; }
problem() {
  failed=$((failed + 1))
  echo "test-vm: FAIL $1: $2"
  if [ -n "${3:-}" ]; then
    echo "---- $3"
    sed 's/^/    /' "$4" | tail -n "${5:-40}"
    echo "----"
  fi
}

while IFS='|' read -r name machine devices cases; do
  log=$VM/$name.log
  clean=$VM/$name.txt
  tr -d '\r' <"$log" >"$clean" 2>/dev/null || : >"$clean"
  echo "test-vm: boot $name ($machine) $(cat "$VM/$name.time")s"
  if ! grep -q "^VMDONE $name " "$clean"; then
    problem "$name" "the boot did not finish (qemu status $(cat "$VM/$name.rc"))" "serial log $log" "$clean" 60
    [ -s "$VM/$name.qemu" ] && sed 's/^/    qemu: /' "$VM/$name.qemu"
    continue
  fi
  grep '^VMCASE setup FAIL' "$clean" && problem "$name" "set-up" "serial log" "$clean"
  for c in $cases; do
    line=$(grep "^VMCASE $c " "$clean" | head -n 1 || true)
    case "$line" in
      "VMCASE $c PASS"*) ;;
      "")
        problem "$name/$c" "no result" "serial log $log" "$clean"
        continue
        ;;
      *)
        block "$clean" "$c" >"$VM/$name.$c.txt"
        problem "$name/$c" "${line#VMCASE $c FAIL }" "case output" "$VM/$name.$c.txt"
        continue
        ;;
    esac
    # A save case prints what the system printed: its checksum line must be
    # the one computed here.
    case "$c" in
      save*|held-save)
        dev=$(echo "$line" | awk '{ print $5 }')
        set -- $(host_checksum $((0x$dev)))
        want="|      Size = $2 Bytes      Checksum = $1"
        if ! block "$clean" "$c" | grep -qxF -- "$want"; then
          block "$clean" "$c" >"$VM/$name.$c.txt"
          problem "$name/$c" "no line \"${want#| }\" (checksum computed on the host)" "case output" "$VM/$name.$c.txt"
          continue
        fi
        ;;
    esac
    passed=$((passed + 1))
    echo "test-vm: PASS $name/$c: ${line#VMCASE $c PASS }"
  done
done <<EOF
$BOOTS
EOF

# --- capture cases ---
while IFS='|' read -r name machine devices cases; do
  echo "test-vm: boot $name ($machine) $(cat "$VM/$name.time")s"
  sh "$SRC/tests/vm/capture_judge.sh" "$BUILD" "$VM/$name.log" "$VM/cap/$name" "$ROOT/ref/capture.cfg" "$REF" \
    </dev/null >"$VM/$name.judged"
  cat "$VM/$name.judged"
  passed=$((passed + $(grep -c '^test-vm: PASS' "$VM/$name.judged" || true)))
  failed=$((failed + $(grep -c '^test-vm: FAIL' "$VM/$name.judged" || true)))
done <<EOF
$CAP_BOOTS
EOF
# --- end capture cases ---

echo "test-vm: boots ${BOOTS_S}s (in parallel), total $(elapsed "$T0")s"
echo "test-vm: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
