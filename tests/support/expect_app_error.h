// Checks an AppError's kind and its text in one line.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "src/app/app_error.h"

namespace ostrel::test {

inline void expect_error(const AppError& e, ErrorKind kind, std::string_view text) {
  EXPECT_EQ(e.kind(), kind) << e.debug();
  EXPECT_EQ(e.text(), text) << e.debug();
}

}  // namespace ostrel::test
