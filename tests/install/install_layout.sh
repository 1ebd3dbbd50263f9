#!/bin/sh
# Installs the build into empty directories, by prefix and by DESTDIR, and
# checks the trees: install_layout.sh BUILD_DIR
set -e
HERE=$(dirname "$0")
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
cmake --install "$1" --prefix "$D/prefix" >/dev/null
sh "$HERE/check_tree.sh" "$D/prefix"
DESTDIR="$D/dest" cmake --install "$1" --prefix /usr >/dev/null
sh "$HERE/check_tree.sh" "$D/dest/usr"
[ "$(cd "$D/dest" && ls)" = usr ] || { echo "DESTDIR install wrote outside usr/"; exit 1; }
