#!/usr/bin/env bash
# Builds the Debian package, unpacks it with dpkg -x, checks its files and its
# control fields, and runs the unpacked program headless.
#   deb_package.sh <build dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
version=$(build_version "$build")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log") ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/ostrel_"$version"_*.deb)
[ -f "$deb" ] || fail "no ostrel_${version}_*.deb"

[ "$(dpkg-deb -f "$deb" Package)" = ostrel ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libwebkit2gtk-4.1 libgtk-3 libsqlite3 libssl3; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

[ "$(dpkg-deb -f "$deb" Recommends)" = "fonts-inter, fonts-noto-color-emoji" ] || fail "Recommends"

dpkg -x "$deb" "$work/root"
check_tree "$work/root/usr" "$version"
run_headless "$work/root/usr/bin/ostrel" "$version"
echo "deb_package: ok ($(basename "$deb"))"
