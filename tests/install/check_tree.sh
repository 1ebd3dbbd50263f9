#!/bin/sh
# Checks an installed tree holding nothing but tarnex: check_tree.sh PREFIX
# [ETC] (a scratch prefix, or the usr/ of an unpacked package and its etc/;
# ETC defaults to PREFIX/etc). The programs, the manual pages, the examples
# and the definition file in ETC/tarnex must be where they belong and nothing
# else there; the programs must say their version, and each example machine
# must run from a scratch directory holding only a tarnex.cfg.
set -e
P=$(cd "$1" && pwd)
ETC=${2:-$P/etc}
EX=share/doc/tarnex/examples
status=0
fail() { echo "$P: $*"; status=1; }

for f in sbin/tarnex sbin/tarnex-capture bin/tarnex-sim bin/tarnex-mkrom; do
  [ -x "$P/$f" ] || fail "$f missing"
done
for f in share/man/man8/tarnex.8.gz share/man/man8/tarnex-capture.8.gz share/man/man1/tarnex-sim.1.gz \
  share/man/man1/tarnex-mkrom.1.gz; do
  if [ -f "$P/$f" ]; then
    out=$(gzip -dc "$P/$f" | groff -man -ww -z 2>&1) || out="groff failed"
    [ -z "$out" ] || fail "$f: $out"
  else
    fail "$f missing"
  fi
done
[ -f "$P/$EX/tarnex.cfg" ] || fail "$EX/tarnex.cfg missing"
# where the programs look when the current directory has no tarnex.cfg
cmp -s "$ETC/tarnex/tarnex.cfg" "$P/$EX/tarnex.cfg" || fail "$ETC/tarnex/tarnex.cfg missing or not the example"
[ -f "$P/share/doc/tarnex/copyright" ] || fail "share/doc/tarnex/copyright missing"
if [ -f "$P/share/doc/tarnex/changelog.gz" ]; then
  gzip -t "$P/share/doc/tarnex/changelog.gz" || fail "share/doc/tarnex/changelog.gz is not gzip"
else
  fail "share/doc/tarnex/changelog.gz missing"
fi

# Nothing but these.
(cd "$P" && find . -type f | sed 's|^\./||' | sort) | while read -r f; do
  case $f in
    sbin/tarnex|sbin/tarnex-capture|bin/tarnex-sim|bin/tarnex-mkrom) ;;
    share/man/man[18]/*.gz|$EX/tarnex.cfg|$EX/machines/*.json|$EX/machines/*.rom|etc/tarnex/tarnex.cfg) ;;
    share/doc/tarnex/copyright|share/doc/tarnex/changelog.gz) ;;
    *) echo "$P: unexpected file $f"; exit 1 ;;
  esac
done || status=1

for p in sbin/tarnex sbin/tarnex-capture bin/tarnex-sim bin/tarnex-mkrom; do
  [ -x "$P/$p" ] || continue
  line=$("$P/$p" --version) || fail "$p --version failed"
  case $line in
    "$(basename "$p") V"*" (build "*")") ;;
    *) fail "$p --version said: $line" ;;
  esac
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp "$P/$EX/tarnex.cfg" "$WORK/"
machines=0
for m in "$P/$EX"/machines/*.json; do
  [ -f "$m" ] || continue
  machines=$((machines + 1))
  for image in $(grep -oE '"image": *"[^"]*"' "$m" | sed 's/.*"\([^"]*\)"$/\1/'); do
    [ -f "$(dirname "$m")/$image" ] || fail "$(basename "$m") names $image, which is not beside it"
  done
  # a machine without an ATI or NVIDIA card does nothing, which ends with 1
  want=0
  [ "$(basename "$m")" = unknown-display.json ] && want=1
  rc=0
  out=$(cd "$WORK" && "$P/bin/tarnex-sim" --machine "$m" -- -c 2>&1) || rc=$?
  [ "$rc" -eq "$want" ] || fail "$(basename "$m"): tarnex-sim -c ended with $rc: $out"
done
[ "$machines" -gt 0 ] || fail "no example machines in $EX/machines"
exit $status
