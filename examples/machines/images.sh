#!/bin/sh
# Writes the ROM images the example machines name: mkrom DIR
set -e
MKROM=$1
DIR=$2
"$MKROM" --vendor 0x1002 --device 0x5159 --length 0x8000  "$DIR/rv100.rom"
"$MKROM" --vendor 0x1002 --device 0x514C --length 0x10000 "$DIR/r200.rom"
"$MKROM" --vendor 0x1002 --device 0x5960 --length 0xC000  "$DIR/rv280.rom"
"$MKROM" --vendor 0x1002 --device 0x5157 --length 0x10000 "$DIR/rv200.rom"
"$MKROM" --vendor 0x1002 --device 0x4C57 --length 0x8000  "$DIR/m7.rom"
"$MKROM" --vendor 0x1002 --device 0x4150 --length 0x8000  "$DIR/rv350.rom"
# NVIDIA images: no display configuration block (34h), the board's subsystem
# ID at 56h, and a BIOS management pointer structure with version 4.03.02.01.
"$MKROM" --vendor 0x10DE --device 0x0322 --length 0xC000  --text '0x34=\x00' --text '0x56=\x34\x12' --text '0x1000=\xff\x7fNV\x00\x01\x00\x00\x00\x00\x01\x02\x03\x04' "$DIR/nv34.rom"
"$MKROM" --vendor 0x10DE --device 0x0291 --length 0x10000 --text '0x34=\x00' --text '0x56=\x34\x12' --text '0x1000=\xff\x7fNV\x00\x01\x00\x00\x00\x00\x01\x02\x03\x04' "$DIR/g71.rom"
"$MKROM" --vendor 0x10DE --device 0x0141 --length 0xC000  --text '0x34=\x00' --text '0x56=\x34\x12' --text '0x1000=\xff\x7fNV\x00\x01\x00\x00\x00\x00\x01\x02\x03\x04' "$DIR/nv43.rom"
"$MKROM" --vendor 0x10DE --device 0x0171 --length 0x8000 --text '0x34=\x00' --text '0x56=\x34\x12' --text '0x1000=\xff\x7fNV\x00\x01\x00\x00\x00\x00\x01\x02\x03\x04' "$DIR/nv17.rom"
