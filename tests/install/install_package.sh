#!/bin/sh
# Installs the Debian package of `make package` with dpkg, runs the examples
# from a directory outside the tree on the installed definition file, checks
# that an edit of that conffile survives a reinstall and a removal, purges the
# package and checks nothing of it is left: install_package.sh BUILD_PKG_DIR
# Needs root and a machine without tarnex installed (CI's fresh image); it
# says why it does nothing elsewhere.
set -e
set -- "$1"/tarnex_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "expected one tarnex .deb, found: $*"; exit 1; }
DEB=$1
if [ "$(id -u)" -ne 0 ]; then echo "install_package: not root, dpkg -i not tried"; exit 0; fi
if dpkg -s tarnex >/dev/null 2>&1; then echo "install_package: tarnex is already installed here, left alone"; exit 0; fi
D=$(mktemp -d)
cleanup() { dpkg -P tarnex >/dev/null 2>&1 || true; rm -rf "$D"; }
trap cleanup EXIT
dpkg -i "$DEB" >"$D/dpkg-i.log" 2>&1 || { cat "$D/dpkg-i.log"; echo "$DEB: dpkg -i failed"; exit 1; }
EX=/usr/share/doc/tarnex/examples
CFG=/etc/tarnex/tarnex.cfg
for f in /usr/sbin/tarnex /usr/sbin/tarnex-capture /usr/bin/tarnex-sim /usr/bin/tarnex-mkrom "$EX/tarnex.cfg" "$CFG"; do
  [ -e "$f" ] || { echo "$DEB: $f missing after dpkg -i"; exit 1; }
done
# no tarnex.cfg in the directory: the installed one is read
for m in radeon-straight nv-parallel; do
  (cd "$D" && tarnex-sim --machine "$EX/machines/$m.json" -- -c >"$D/out" 2>&1) ||
    { cat "$D/out"; echo "installed tarnex-sim on $m.json failed"; exit 1; }
done
# a conffile: the local edit stays through a reinstall and a removal
echo "# edited here" >>"$CFG"
dpkg -i "$DEB" >"$D/dpkg-i2.log" 2>&1 || { cat "$D/dpkg-i2.log"; echo "$DEB: second dpkg -i failed"; exit 1; }
tail -n 1 "$CFG" | grep -qx "# edited here" || { echo "$CFG: the edit was lost by a reinstall"; exit 1; }
dpkg -r tarnex >"$D/dpkg-r.log" 2>&1 || { cat "$D/dpkg-r.log"; echo "dpkg -r tarnex failed"; exit 1; }
tail -n 1 "$CFG" | grep -qx "# edited here" || { echo "$CFG: the edit was lost by dpkg -r"; exit 1; }
dpkg -P tarnex >"$D/dpkg-p.log" 2>&1 || { cat "$D/dpkg-p.log"; echo "dpkg -P tarnex failed"; exit 1; }
for f in /etc/tarnex /usr/sbin/tarnex /usr/sbin/tarnex-capture /usr/bin/tarnex-sim /usr/bin/tarnex-mkrom /usr/share/doc/tarnex \
         /usr/share/man/man8/tarnex.8.gz /usr/share/man/man1/tarnex-sim.1.gz; do
  [ ! -e "$f" ] || { echo "$f left after dpkg -P"; exit 1; }
done
if dpkg -s tarnex >/dev/null 2>&1; then echo "dpkg still knows tarnex after dpkg -P"; exit 1; fi
echo "$DEB: installed with dpkg -i, examples run from $D on $CFG, its edit kept by a reinstall and dpkg -r, purged with dpkg -P, nothing left"
