#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and checks every installed
# file; the installed program then runs headless.
#   install_layout.sh <build dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
check_tree "$prefix" "$(build_version "$build")"
run_headless "$prefix/bin/ostrel" "$(build_version "$build")"
echo "install_layout: ok"
