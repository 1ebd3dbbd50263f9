#!/bin/sh
# Every field name and word value a machine file may hold, and every part of
# the simulator's catalogue, is in the MACHINE FILES section of tarnex-sim(1):
# man_machine_fields.sh SOURCE_DIR
# The names come from the machine-file reader itself: the field lists it
# allows, the words it compares values with, and the catalogue rows. A field
# or value counts only where the page shows it as a name (in bold, or quoted
# as in the example); a part name counts as a plain word.
set -e
SRC=$1
READER=$SRC/src/sim/machine_file.cpp
PAGE=$SRC/man/tarnex-sim.1
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
status=0

# The allowed-field lists: only_fields(j, where, {"a", "b", ...}).
tr '\n' ' ' < "$READER" | grep -oE 'only_fields\([^{;]*\{"[^}]*\}' | grep -oE '"[^"]*"' | tr -d '"' > "$TMP/names"
# Word values: kind != "ati", wiring_name == "straight", ...
grep -oE '[!=]= "[a-z][a-z_]*"' "$READER" | sed 's/.*"\(.*\)"/\1/' >> "$TMP/names"
# The mask ROM's part name.
grep -oE 'kMaskRomName = "[^"]*"' "$SRC/src/sim/mask_rom.h" | sed 's/.*"\(.*\)"/\1/' >> "$TMP/names"
sort -u "$TMP/names" -o "$TMP/names"
grep -ohE '\.name = "[^"]+"' "$SRC/src/sim/parallel_catalogue.cpp" "$SRC/src/sim/serial_catalogue.cpp" |
  sed 's/.*"\(.*\)"/\1/' | sort -u > "$TMP/parts"

for list in names parts; do
  if [ "$(wc -l < "$TMP/$list")" -lt 10 ]; then
    echo "too few $list found in the simulator's sources (has the reader changed?):" $(cat "$TMP/$list")
    exit 1
  fi
done

# The section, rendered on one long line per paragraph (no hyphenation),
# bold as overstrike, which marks as <b>..</b>.
BS=$(printf '\b')
groff -man -Tascii -rLL=5000n -P-c -P-u "$PAGE" 2>/dev/null |
  sed -e "s/\(.\)$BS\1/<b>\1<\/b>/g" -e 's|</b><b>||g' |
  awk '
    { plain = $0; gsub(/<\/?b>/, "", plain) }
    plain ~ /^[A-Z]/ { in_section = (plain == "MACHINE FILES"); next }
    in_section' > "$TMP/section"
[ -s "$TMP/section" ] || { echo "$PAGE: no MACHINE FILES section"; exit 1; }

words() { tr -c 'A-Za-z0-9_-' '\n' | grep . | sort -u; }
{
  grep -oE '<b>[^<]*</b>' "$TMP/section" | sed 's|</\?b>||g'
  sed 's|</\?b>||g' "$TMP/section" | grep -oE '"[A-Za-z0-9_]+"'
} | words > "$TMP/shown"
sed 's|</\?b>||g' "$TMP/section" | words > "$TMP/words"

missing=$(comm -23 "$TMP/names" "$TMP/shown")
if [ -n "$missing" ]; then
  echo "machine-file fields or values the page does not name in MACHINE FILES:" $missing
  status=1
fi
missing=$(comm -23 "$TMP/parts" "$TMP/words")
if [ -n "$missing" ]; then
  echo "catalogue parts the page does not list in MACHINE FILES:" $missing
  status=1
fi
[ $status -ne 0 ] || echo "tarnex-sim(1) names $(wc -l < "$TMP/names") machine-file words and $(wc -l < "$TMP/parts") parts"
exit $status
