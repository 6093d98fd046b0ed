// preload_missing_media: asks the authors of other people's posts for the
// images, videos and audio files missing from the media store, and for files
// listed by hash alone, whose kind is known once they are here (a file
// already here gives its type to such rows at once). A connected author is sent one
// FetchMedia per missing hash; an author who is not connected is dialled
// through a relay circuit, and asked on a later run. The command never waits
// for media to arrive (the network service stores them and emits
// "media_fetched").
//
// Each run asks each (author, hash) once, skips hashes that are not 64
// lowercase hexadecimal digits and authors that are blocked contacts, and
// stops asking an author when the network service reports that too many
// fetches to that peer are open.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

inline constexpr std::string_view kMediaCommandsLogTarget = "ostrel_lib::commands::media";

void register_preload_command(ipc::CommandTable& table);

}  // namespace ostrel::commands
