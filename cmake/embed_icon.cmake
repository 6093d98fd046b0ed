# Writes OUT, a C++ source holding the default window icon IN (16 x 16 pixels,
# 8-bit RGBA, 1,024 bytes) and the authors line AUTHORS. A missing or
# wrongly sized icon stops the build here.
#   cmake -DIN=<16x16.rgba> -DOUT=<file.cpp> -DAUTHORS=<text> -P embed_icon.cmake
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "window icon missing: ${IN}")
endif()
file(SIZE "${IN}" icon_size)
if(NOT icon_size EQUAL 1024)
  # The reason comes first: CMake wraps long messages, which would split it.
  message(FATAL_ERROR "window icon holds ${icon_size} bytes, not 16 x 16 RGBA (1024): ${IN}")
endif()
file(READ "${IN}" icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")
string(REPLACE "\\" "\\\\" authors "${AUTHORS}")
string(REPLACE "\"" "\\\"" authors "${authors}")
set(text "// Generated from ${IN}; do not edit.
#include \"src/app/app_config.h\"

namespace ostrel::app {

const std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> kDefaultWindowIcon{
    ${icon_bytes}};

const std::string_view kAuthors = \"${authors}\";

}  // namespace ostrel::app
")
# Rewritten only on a change, so an unchanged icon compiles nothing again.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUT}" "${text}")
endif()
