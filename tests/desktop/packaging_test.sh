#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there (validated with the
# freedesktop and AppStream validators), then builds the Debian package and reads its control data
# and file list. Nothing is installed on this machine.
#   packaging_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qpkg-XXXXXX")
trap 'rm -rf "$work"' EXIT
id=app.quornale.didizevuvavez
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in bin/quornale bin/quornale-cli share/applications/$id.desktop \
  share/icons/hicolor/scalable/apps/$id.svg share/icons/hicolor/scalable/apps/$id-symbolic.svg \
  share/metainfo/$id.metainfo.xml; do
  [[ -f $prefix/$f ]] || fail "cmake --install did not install $f"
done
[[ -x $prefix/bin/quornale && -x $prefix/bin/quornale-cli ]] || fail "the programs are not executable"
grep -qx 'Exec=quornale %F' "$prefix/share/applications/$id.desktop" || fail "Exec line"
grep -qx "Icon=$id" "$prefix/share/applications/$id.desktop" || fail "Icon line"
grep -q "<id>$id</id>" "$prefix/share/metainfo/$id.metainfo.xml" || fail "AppStream id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$prefix/share/metainfo/$id.metainfo.xml" ||
  fail "AppStream launchable"
desktop-file-validate "$prefix/share/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"
file "$prefix/share/icons/hicolor/scalable/apps/$id.svg" | grep -q 'SVG' || fail "the icon is not an SVG"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
debs=("$work"/deb/quornale_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "no single quornale_*.deb in $(ls "$work/deb")"
deb=${debs[0]}

info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == quornale ]] || fail "Package: $(field Package)"
[[ $(field Section) == net ]] || fail "Section: $(field Section)"
depends=$(field Depends)
# From dpkg-shlibdeps: the Qt, OpenSSL and C++ libraries the programs link.
for lib in libqt6widgets6 libqt6dbus6 libqt6svg6 libssl3 libstdc++6 libc6; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ $depends == *qt6-qpa-plugins* ]] || fail "Depends lacks qt6-qpa-plugins: $depends"
recommends=$(field Recommends)
want="qt6-wayland, qt6-gtk-platformtheme | qt6-xdgdesktopportal-platformtheme, qt6-translations-l10n, fonts-noto-core, fonts-noto-cjk"
[[ $recommends == "$want" ]] || fail "Recommends: $recommends"
grep -q 'Description: Move files' <<<"$info" || fail "Description"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/quornale ./usr/bin/quornale-cli ./usr/share/applications/$id.desktop \
  ./usr/share/icons/hicolor/scalable/apps/$id.svg ./usr/share/icons/hicolor/scalable/apps/$id-symbolic.svg \
  ./usr/share/metainfo/$id.metainfo.xml; do
  grep -qx -- "$f" <<<"$contents" || fail "the package lacks $f"
done
# Owned by root, and nothing outside /usr.
if dpkg-deb -c "$deb" | awk '{print $2}' | grep -qv '^root/root$'; then fail "files not owned by root"; fi
if grep -v '^\./usr/\|^\./$\|^\./usr$' <<<"$contents" | grep -q .; then fail "files outside /usr"; fi
mkdir "$work/x"
dpkg-deb -x "$deb" "$work/x"
file "$work/x/usr/bin/quornale" | grep -q 'ELF.*stripped' || fail "quornale is not a stripped ELF program"
file "$work/x/usr/bin/quornale" | grep -q 'not stripped' && fail "quornale is not stripped"
echo "packaging: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB) installs and validates"
