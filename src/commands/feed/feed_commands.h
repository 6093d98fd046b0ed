// The feed and wall views: get_feed and get_wall (through the FeedService
// registered as "feedService"), get_wall_preview and get_wall_visibility_stats
// (over the store). Nothing here writes or touches the network.
#pragma once

#include "src/ipc/command_table.h"
#include "src/services/feed_service.h"

namespace ostrel::commands {

void register_feed_commands(ipc::CommandTable& table);

// The page's FeedPost: postId, authorPeerId, authorDisplayName, contentType,
// contentText, visibility, lamportClock, createdAt, updatedAt, isLocal.
ipc::Json feed_post_to_json(const db::PostRecord& p, const std::optional<std::string>& author_display_name);

}  // namespace ostrel::commands
