#include "src/app/app_config.h"

namespace ostrel::app {

const AppConfig& app_config() {
  static const AppConfig config;
  return config;
}

}  // namespace ostrel::app
