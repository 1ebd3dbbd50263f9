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
"$MKROM" --vendor 0x10DE --device 0x0322 --length 0xC000  "$DIR/nv34.rom"
"$MKROM" --vendor 0x10DE --device 0x0291 --length 0x10000 "$DIR/g71.rom"
"$MKROM" --vendor 0x10DE --device 0x0141 --length 0xC000  "$DIR/nv43.rom"
