// libcurl's process-wide set-up, done once for every user of the library.
#pragma once

#include <curl/curl.h>

#include <mutex>

namespace ostrel::platform {

inline void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace ostrel::platform
