// fetch_link_preview: the title, description, image address and site name of
// a web link, for the page's preview card. Failures reach the page as plain
// texts.
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

void register_link_preview_command(ipc::CommandTable& table);

}  // namespace ostrel::commands
