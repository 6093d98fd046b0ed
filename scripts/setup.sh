#!/usr/bin/env bash
# Installs everything the project builds and tests with (Debian 12), then the
# npm parts. Safe to run again: quiet when all is already there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev lld
  libboost1.81-dev libssl-dev libargon2-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libprotobuf-dev protobuf-compiler
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libfmt-dev libspdlog-dev libre2-dev libcurl4-openssl-dev libgumbo-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth
  dpkg-dev desktop-file-utils xdg-utils
  nodejs npm iproute2 chromium fonts-inter fonts-noto-color-emoji shellcheck
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# A machine may carry its own node/npm outside Debian's packages; keep it.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done

if [ ${#filtered[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "setup: installing ${filtered[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${filtered[@]}" >/dev/null
fi

# npm parts: each folder with a lock file gets a clean install when its
# node_modules is missing or older than the lock.
for dir in "$top/tests/interop" "$top/ui"; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      echo "setup: npm ci in ${dir#$top/}"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
  fi
done
