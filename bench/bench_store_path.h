// Database files for benchmarks that store as the program does: each in a
// fresh folder below one temporary folder that goes when the run ends.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "src/crypto/uuid.h"

namespace ostrel::bench {

inline std::string bench_store_path(const std::string& name) {
  static const struct Root {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("ostrel-bench-" + crypto::uuid_v4());
    ~Root() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } root;
  static int n = 0;
  return (root.path / (name + std::to_string(++n)) / "ostrel.db").string();
}

}  // namespace ostrel::bench
