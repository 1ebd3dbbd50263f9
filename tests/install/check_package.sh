#!/bin/sh
# Unpacks the Debian package of `make package` into a scratch directory and
# checks it: check_package.sh BUILD_PKG_DIR
set -e
HERE=$(dirname "$0")
set -- "$1"/tarnex_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "expected one tarnex .deb, found: $*"; exit 1; }
DEB=$1
[ "$(dpkg-deb -f "$DEB" Package)" = tarnex ] || { echo "$DEB: package name is not tarnex"; exit 1; }
depends=$(dpkg-deb -f "$DEB" Depends)
case $depends in
  *libc6*) ;;
  *) echo "$DEB: no dependencies from the shared libraries (Depends: $depends)"; exit 1 ;;
esac
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
dpkg -x "$DEB" "$D"
[ "$(cd "$D" && ls)" = usr ] || { echo "$DEB: files outside /usr"; exit 1; }
sh "$HERE/check_tree.sh" "$D/usr"
echo "$DEB: $(dpkg-deb -f "$DEB" Version), Depends: $depends"
