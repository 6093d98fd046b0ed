// The application configuration: constants of the build from which the shell
// opens its window, names its data folder and accepts deep links. Built once,
// read for the life of the process.
#pragma once

#include <string_view>

namespace ostrel::app {

struct WindowSettings {
  std::string_view label = "main";
  std::string_view url = "index.html";  // the page shell of the embedded assets
  std::string_view title = "Ostrel";
  double width = 1200, height = 800;
  double min_width = 800, min_height = 600;
  bool resizable = true;
  bool focus = true;
};

struct AppConfig {
  std::string_view product_name = "Ostrel";
  std::string_view version = "1.3.0";
  std::string_view identifier = "io.ostrel.desktop";
  std::string_view description =
      "A decentralized P2P chat application with local-first data and permission-based sharing";
  std::string_view deep_link_scheme = "ostrel";
  WindowSettings window;
};

const AppConfig& app_config();

}  // namespace ostrel::app
