// The folder that receives files the page saves for the user: the desktop's
// download folder, then $HOME/Downloads, then the application data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace ostrel::platform {

// The desktop's download folder from the user-dirs file
// ($XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs), or
// nullopt when it names none. A folder set to $HOME itself means "none".
std::optional<std::filesystem::path> xdg_download_dir();

// The candidates in order; those that cannot be determined are left out.
std::vector<std::filesystem::path> download_candidates(const std::optional<std::filesystem::path>& app_data_dir);

// The first candidate that exists or can be created with its parents.
std::optional<std::filesystem::path> choose_download_folder(const std::vector<std::filesystem::path>& candidates);

// Why a save failed, as the page shows it.
struct SaveError {
  std::string message;
};

// Writes `content` into the file named by the last path component of
// `filename` inside the chosen folder, replacing an existing file, and
// returns the file's full path. Failures are the texts the page shows:
// "Could not find a writable directory", "Invalid file name: {}",
// "Failed to write file to {path}: {error}".
boost::system::result<std::string, SaveError> save_to_downloads_impl(
    const std::vector<std::filesystem::path>& candidates, std::string_view filename, std::string_view content);

}  // namespace ostrel::platform
