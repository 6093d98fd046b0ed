// The chat commands: send and edit (handed to the network service after the
// messaging service stored them), and the read side: conversations, pages of
// messages, unread counts, marking read, deleting and clearing.
#pragma once

#include <string_view>

#include "src/ipc/arg_reader.h"
#include "src/ipc/command_table.h"
#include "src/services/messaging_service.h"

namespace ostrel::commands {

inline constexpr std::string_view kMessagingCommandsLog = "ostrel_lib::commands::messaging";

void register_messaging_commands(ipc::CommandTable& table);

// The JSON records the page receives (camelCase keys, absent values as null).
ipc::Json chat_message_to_json(const services::ChatMessage& m);
ipc::Json conversation_to_json(const db::ConversationSummary& c);

}  // namespace ostrel::commands
