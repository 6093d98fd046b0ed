# Checks shared by the packaging tests: the installed tree under a prefix and
# a headless run of an installed program. Sourced, not run.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The exact list of files an installation holds, relative to its prefix.
expected_files() {
  cat <<'LIST'
bin/ostrel
share/applications/io.ostrel.desktop.desktop
share/icons/hicolor/128x128/apps/io.ostrel.desktop.png
share/icons/hicolor/16x16/apps/io.ostrel.desktop.png
share/icons/hicolor/256x256/apps/io.ostrel.desktop.png
share/icons/hicolor/32x32/apps/io.ostrel.desktop.png
share/man/man1/ostrel.1.gz
LIST
}

# Width of a PNG file from its header, or nothing when it is no PNG.
png_width() {
  local sig
  sig=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
  [ "$sig" = "89504e470d0a1a0a" ] || return 0
  echo $((16#$(od -An -tx1 -j16 -N4 "$1" | tr -d ' \n')))
}

# check_tree <prefix> <version>: every installed file, and nothing else.
check_tree() {
  local prefix=$1 version=$2 actual
  actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
  [ "$actual" = "$(expected_files | LC_ALL=C sort)" ] || fail "installed files differ:
$(diff <(expected_files | LC_ALL=C sort) <(echo "$actual"))"

  [ -x "$prefix/bin/ostrel" ] || fail "bin/ostrel is not executable"
  [ "$(od -An -c -N4 "$prefix/bin/ostrel" | tr -d ' ')" = "177ELF" ] || fail "bin/ostrel is no ELF program"

  local desktop=$prefix/share/applications/io.ostrel.desktop.desktop
  desktop-file-validate "$desktop" || fail "desktop-file-validate refused $desktop"
  for line in "Exec=ostrel %u" "Icon=io.ostrel.desktop" "MimeType=x-scheme-handler/ostrel;" "Type=Application"; do
    grep -qxF "$line" "$desktop" || fail "$desktop lacks the line: $line"
  done

  local size
  for size in 16 32 128 256; do
    local icon=$prefix/share/icons/hicolor/${size}x${size}/apps/io.ostrel.desktop.png
    [ "$(png_width "$icon")" = "$size" ] || fail "$icon is not a $size pixel PNG image"
  done

  local man=$prefix/share/man/man1/ostrel.1.gz
  gzip -t "$man" || fail "$man is not gzip data"
  zcat "$man" | grep -qxF ".TH OSTREL 1 \"\" \"Ostrel $version\" \"User Commands\"" || fail "$man lacks its title line"
}

# run_headless <program> <version>: starts it headless in temporary folders,
# waits for its bridge, asks it for its version and ends it with SIGTERM.
run_headless() {
  local program=$1 version=$2 home
  home=$(mktemp -d)
  env -u OSTREL_DATA_DIR HOME="$home/home" XDG_DATA_HOME="$home/xdg" XDG_CONFIG_HOME="$home/config" DISPLAY= WAYLAND_DISPLAY= \
    OSTREL_PROFILE=package "$program" --headless >"$home/out.log" 2>&1 &
  local pid=$!
  local bridge=$home/xdg/io.ostrel.desktop/profile-package/bridge.json
  local waited=0
  until [ -s "$bridge" ] && python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$bridge" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$home/out.log" >&2
      rm -rf "$home"
      fail "$program ended before its bridge was up"
    fi
    [ "$waited" -lt 300 ] || { kill -KILL "$pid"; rm -rf "$home"; fail "no bridge after 30 s"; }
    sleep 0.1
    waited=$((waited + 1))
  done
  local address token answer
  address=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["address"])' "$bridge")
  token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$bridge")
  answer=$(curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d '{}' \
    "$address/ipc/plugin%3Aapp%7Cversion")
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  rm -rf "$home"
  [ "$answer" = "\"$version\"" ] || fail "the program answered its version with: $answer"
  [ "$status" = 0 ] || fail "the program ended with status $status after SIGTERM"
}

# The version text of the build, from the generated package configuration.
build_version() {
  sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$1/CPackConfig.cmake"
}
