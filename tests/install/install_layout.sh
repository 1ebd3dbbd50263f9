#!/bin/sh
# Installs the build into empty directories, by prefix and by DESTDIR, and
# checks the trees: install_layout.sh BUILD_DIR
set -e
HERE=$(dirname "$0")
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
cmake --install "$1" --prefix "$D/prefix" >/dev/null
sh "$HERE/check_tree.sh" "$D/prefix"
# under /usr the definition file goes to /etc/tarnex
DESTDIR="$D/dest" cmake --install "$1" --prefix /usr >/dev/null
sh "$HERE/check_tree.sh" "$D/dest/usr" "$D/dest/etc"
[ "$(cd "$D/dest" && echo *)" = "etc usr" ] || { echo "DESTDIR install wrote outside etc/ and usr/"; exit 1; }
[ "$(cd "$D/dest/etc" && find . -type f)" = ./tarnex/tarnex.cfg ] || { echo "DESTDIR install: more than tarnex.cfg in etc/"; exit 1; }
