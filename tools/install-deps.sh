#!/bin/sh
# Installs the Debian packages the build needs (as root), or names them and stops.
# "install-deps.sh fuzz" adds clang 14 and its runtime (libFuzzer, ASan, UBSan);
# "install-deps.sh package" adds lintian, which the package checks then run.
set -e
PKGS="cmake ninja-build g++ libgtest-dev nlohmann-json3-dev dpkg-dev groff-base zlib1g-dev sigrok-cli librsvg2-bin"
if [ "$1" = "fuzz" ]; then PKGS="$PKGS clang-14 libclang-rt-14-dev"; fi
if [ "$1" = "package" ]; then PKGS="$PKGS lintian"; fi
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = "0" ]; then
  echo "installing:$missing"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing >/dev/null
else
  echo "missing Debian packages:$missing" >&2
  echo "install them (sudo apt-get install$missing) or run make as root" >&2
  exit 1
fi
