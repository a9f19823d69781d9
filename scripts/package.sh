#!/usr/bin/env bash
# Builds the program and packs it as vistrel_<version>_<arch>.deb: the program folder
# in /opt/vistrel, the systemd units, the logrotate rule and the maintainer scripts.
# Usage: scripts/package.sh [--no-build] [OUTPUT_FOLDER] (default: build/);
# --no-build packs the program already built (in $VISTREL_BIN, default build/bin).
set -euo pipefail
cd "$(dirname "$0")/.."
build=yes
if [ "${1:-}" = --no-build ]; then build=no; shift; fi
out=$(realpath -m "${1:-build}")
bin=${VISTREL_BIN:-build/bin}
bash scripts/install.sh dpkg-dev
if [ "$build" = yes ]; then bash scripts/build.sh vistrel; fi

version=$(sed -n 's/^project(Vistrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root="$stage/root"

install -d "$root/opt/vistrel" "$root/lib/systemd/system" "$root/etc/logrotate.d" "$root/DEBIAN"
# Without its debugging sections: a tenth of the size.
objcopy --strip-debug --strip-unneeded "$bin/vistrel" "$root/opt/vistrel/vistrel"
chmod 0755 "$root/opt/vistrel/vistrel"
for f in images.empty.sqlite3 2leftarrow.png 2rightarrow.png logo.jpg; do
  install -m 0644 "$bin/$f" "$root/opt/vistrel/$f"
done
install -m 0644 packaging/vistrel.service packaging/vistrel-logrotate.service packaging/vistrel-logrotate.timer \
  "$root/lib/systemd/system/"
install -m 0644 packaging/logrotate "$root/etc/logrotate.d/vistrel"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$root/DEBIAN/"
install -m 0644 packaging/debian/conffiles "$root/DEBIAN/"

# The shared libraries the program links, as Debian packages with their versions;
# logrotate and the maintainer scripts' tools. (Qt's offscreen and X11 platforms come
# with libqt6gui6.)
mkdir -p "$stage/src/debian"
printf 'Source: vistrel\n\nPackage: vistrel\nArchitecture: any\n' >"$stage/src/debian/control"
libraries=$(cd "$stage/src" && dpkg-shlibdeps -O "$root/opt/vistrel/vistrel" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$libraries" ] || { echo "package.sh: no library dependencies found" >&2; exit 1; }
depends="$libraries, adduser, init-system-helpers, logrotate"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  packaging/debian/control.in >"$root/DEBIAN/control"

mkdir -p "$out"
deb="$out/vistrel_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
