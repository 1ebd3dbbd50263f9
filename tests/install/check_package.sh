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
[ "$(cd "$D" && echo *)" = "etc usr" ] || { echo "$DEB: files outside /etc and /usr"; exit 1; }
[ "$(cd "$D/etc" && find . -type f)" = ./tarnex/tarnex.cfg ] || { echo "$DEB: more than tarnex.cfg in /etc"; exit 1; }
sh "$HERE/check_tree.sh" "$D/usr" "$D/etc"
# a conffile: a local edit survives an upgrade
[ "$(dpkg-deb -I "$DEB" conffiles)" = /etc/tarnex/tarnex.cfg ] || { echo "$DEB: /etc/tarnex/tarnex.cfg is no conffile"; exit 1; }
# The changelog's newest entry is the package's version.
version=$(dpkg-deb -f "$DEB" Version)
head=$(gzip -dc "$D/usr/share/doc/tarnex/changelog.gz" | head -n 1)
case $head in
  "tarnex ($version) "*) ;;
  *) echo "$DEB: version $version, but the changelog begins: $head"; exit 1 ;;
esac
# Debian's package checker, when it is here (tools/install-deps.sh package):
# no error; its warnings are shown.
if command -v lintian >/dev/null 2>&1; then
  lintian_status=0
  lintian --fail-on error "$DEB" >"$D/lintian.log" 2>&1 || lintian_status=$?
  grep -v '^running with root privileges' "$D/lintian.log" || true
  [ "$lintian_status" -eq 0 ] || { echo "$DEB: lintian reports errors (status $lintian_status)"; exit 1; }
  echo "$DEB: lintian reports no error"
else
  echo "lintian not installed: not run (tools/install-deps.sh package installs it)"
fi
echo "$DEB: $version, Depends: $depends"
