#!/usr/bin/env bash
# Sets up this Debian 12 machine, builds the program and its Debian package
# (build/ostrel_<version>_<arch>.deb), and installs that package with apt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" build
(cd "$top/build" && cpack --config CPackConfig.cmake >/dev/null)
deb=$(ls -t "$top"/build/ostrel_*.deb | head -n 1)
echo "package: $deb"
sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get install -y "$deb"
