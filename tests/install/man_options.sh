#!/bin/sh
# Each option a program accepts is in its manual page, and each option the
# page lists is one the program accepts: man_options.sh SOURCE_DIR BUILD_DIR
# The accepted options come from the programs themselves: the words their
# parsers compare arguments with, and the options their usage texts name.
set -e
SRC=$1
BIN=$2
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
status=0

# Words compared with an argument: strcmp(x, "-o") and x == "-o".
compared() {
  cat "$@" | grep -oE '(strcmp\([^,()]+, |== )"--?[A-Za-z0-9-]*"' | sed 's/.*"\(.*\)"/\1/'
}

# Option words of a usage text on standard input.
usage_words() {
  tr ' []|,' '\n\n\n\n\n' | grep -E '^--?[A-Za-z0-9-]*$' || true
}

# The option tags of a page's OPTIONS and COMMANDS sections: the words
# beginning with "-" at the start of each tag. Each paragraph is rendered on
# one line, so a word of running text never starts a line.
documented() {
  groff -man -Tascii -rLL=5000n -P-cbou "$1" 2>/dev/null | awk '
    /^[A-Z]/ { in_options = ($0 ~ /OPTIONS|COMMANDS/); next }
    in_options && /^       -/ {
      n = split($0, w, /[ ,]+/)
      for (i = 1; i <= n; i++) {
        if (w[i] == "") continue
        if (w[i] !~ /^-/) break
        sub(/=.*/, "=", w[i])  # --name=VALUE is the option --name=
        print w[i]
      }
    }'
}

check() {
  name=$1
  page=$2
  sort -u "$TMP/accepted" > "$TMP/a"
  documented "$page" | sort -u > "$TMP/d"
  if [ ! -s "$TMP/a" ]; then
    echo "$name: no options found in the program (has its parser changed?)"
    status=1
    return
  fi
  missing=$(comm -23 "$TMP/a" "$TMP/d")
  extra=$(comm -13 "$TMP/a" "$TMP/d")
  if [ -n "$missing" ]; then
    echo "$name accepts options its page does not list:" $missing
    status=1
  fi
  if [ -n "$extra" ]; then
    echo "$name's page lists options the program does not accept:" $extra
    status=1
  fi
  [ -n "$missing$extra" ] || echo "$name: $(tr '\n' ' ' < "$TMP/a")"
}

# tarnex: the global options it strips, the command letters it dispatches on
# (the ATI side's and the NVIDIA side's), the two-letter command, the options
# of its help text, of its main and of its rehearsal.
{
  compared "$SRC/src/front/tarnex.cpp" "$SRC/apps/tarnex.cpp" "$SRC/src/capture/rehearse.cpp"
  # options that take their value after "=": the prefix they are matched by
  grep -oE 'Option = "--[a-z-]+="' "$SRC/src/front/tarnex.cpp" | sed 's/.*"\(.*\)"/\1/'
  grep -oE "case '[a-z]':" "$SRC/src/front/tarnex.cpp" | sed "s/case '\(.\)':/-\1/"
  grep -oE "\{'.', kCmd" "$SRC/src/nv/qorlin_cmd.cpp" | sed "s/{'\(.\)'.*/-\1/"
  grep -oE "command\[1\] == '[a-z]' && command\[2\] == '[a-z]'" "$SRC/src/front/tarnex.cpp" |
    sed "s/.*'\(.\)'.*'\(.\)'/-\1\2/"
  cp "$SRC/examples/tarnex.cfg" "$TMP/tarnex.cfg"
  (cd "$TMP" && "$BIN/tarnex-sim") | grep -oE '^ -[a-z]+' | tr -d ' '
} > "$TMP/accepted"
check tarnex "$SRC/man/tarnex.8"

{
  compared "$SRC/src/platform/sim/sim_runner.cpp"
  "$BIN/tarnex-sim" --help 2>&1 | usage_words
} > "$TMP/accepted"
check tarnex-sim "$SRC/man/tarnex-sim.1"

{
  compared "$SRC/tools/tarnex-mkrom.cpp"
  "$BIN/tarnex-mkrom" --help | usage_words
} > "$TMP/accepted"
check tarnex-mkrom "$SRC/man/tarnex-mkrom.1"

{
  compared "$SRC/src/capture/capture_run.cpp"
  "$BIN/tarnex-capture" --help | usage_words
} > "$TMP/accepted"
check tarnex-capture "$SRC/man/tarnex-capture.8"

exit $status
