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
# NVIDIA images: the board's subsystem ID where the card check reads it, a
# version structure (BMP on the older boards, BIT on the newer), a maker
# record and a sign-on text, as -v shows them.
"$MKROM" --device 0x0322 --length 0xC000  --nv-subsystem 0x1234 --nv-bmp 4.34.20.11 \
  --maker-name1 FX5200 --maker-version F1a --nv-sign-on 'FX5200-128 F1 AGP 8X 128MB\r\n' "$DIR/nv34.rom"
"$MKROM" --device 0x0291 --length 0x10000 --nv-subsystem 0x1234 --nv-bit 5.71.22.15.01 \
  --maker-name1 7900GT --maker-version F2b --nv-sign-on '7900GT-256 F2 PCI-E 256MB\r\n' "$DIR/g71.rom"
"$MKROM" --device 0x0141 --length 0xC000  --nv-subsystem 0x1234 --nv-bit 5.43.02.10.00 \
  --maker-name1 6600 --maker-version F3a --nv-sign-on '6600-128 F3 PCI-E 128MB\r\n' "$DIR/nv43.rom"
"$MKROM" --device 0x0171 --length 0x8000  --nv-subsystem 0x1234 --nv-bmp 4.17.00.28 \
  --maker-name1 MX440 --maker-version F1a --nv-sign-on 'MX440-64 F1 AGP 64MB\r\n' "$DIR/nv17.rom"
