# Writes a C++ source holding every file of the interface's build output:
#   cmake -DDIST=<dist> -DOUT=<file.cpp> -P embed_assets.cmake
# The output is replaced only when its content changes.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(rel ${files})
  file(READ "${DIST}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(APPEND arrays "const unsigned char kAsset${i}[] = {${bytes}};\n")
  string(APPEND entries "      Asset{\"/${rel}\", {kAsset${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  message(FATAL_ERROR "embed: no files in ${DIST}")
endif()
file(WRITE "${OUT}.tmp" "// Generated from the interface's build output; do not edit.
#include \"src/ipc/asset_table.h\"

namespace ostrel::ipc {
namespace {
${arrays}}  // namespace

const AssetTable& embedded_assets() {
  static const AssetTable table({
${entries}  });
  return table;
}

}  // namespace ostrel::ipc
")
configure_file("${OUT}.tmp" "${OUT}" COPYONLY)
