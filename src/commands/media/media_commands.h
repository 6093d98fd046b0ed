// The media commands: store_media (a file named by path), store_media_bytes
// (the bytes themselves), get_media_url (a stored file as a data URL; for a
// missing file whose fetch from a peer failed for good, the failure
// kMediaFetchFailedText + ": " + the peer's reason), has_media and
// get_media_file_type (what given bytes are). They use the
// MediaService registered as "mediaService"; file work runs on its file
// threads. Failures reach the page as plain texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_error.h"
#include "src/ipc/command_table.h"

namespace ostrel::commands {

inline constexpr std::string_view kMediaFetchFailedText = "Media not found: Media could not be fetched";

void register_media_commands(ipc::CommandTable& table);

// The bytes of the regular file at `path`, at most `limit` bytes:
// "Failed to read file {path}: {system error}" when it cannot be read or is
// not a regular file, Validation "Media too large" when it is longer.
boost::system::result<std::vector<std::uint8_t>, std::string> read_media_file(const std::string& path,
                                                                                std::size_t limit);

}  // namespace ostrel::commands
