#!/usr/bin/env bash
# Installs the Debian package on this machine with apt, checks that the
# desktop names it as the handler of ostrel:// links, and removes it again.
# Runs only where OSTREL_ALLOW_SYSTEM_INSTALL=1 says the machine may be
# changed (a throwaway one), as root; skipped (77) elsewhere.
#   deb_system_install.sh <build dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
if [ "${OSTREL_ALLOW_SYSTEM_INSTALL:-}" != 1 ] || [ "$(id -u)" -ne 0 ]; then
  echo "skipped: set OSTREL_ALLOW_SYSTEM_INSTALL=1 and run as root on a throwaway machine"
  exit 77
fi
if dpkg-query -W -f='${Status}' ostrel 2>/dev/null | grep -q 'install ok installed'; then
  fail "a package ostrel is already installed; not touching it"
fi
build=$1
version=$(build_version "$build")
work=$(mktemp -d)
cleanup() {
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq ostrel >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$(ls "$work"/out/ostrel_"$version"_*.deb)" >/dev/null
[ "$(command -v ostrel)" = /usr/bin/ostrel ] || fail "ostrel is not on the PATH as /usr/bin/ostrel"
handler=$(env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  xdg-mime query default x-scheme-handler/ostrel)
[ "$handler" = io.ostrel.desktop.desktop ] || fail "xdg-mime names \"$handler\" for x-scheme-handler/ostrel"
run_headless /usr/bin/ostrel "$version"
echo "deb_system_install: ok"
