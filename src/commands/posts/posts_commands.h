// The post commands: publishing (create_post, update_post, delete_post) and
// reading (get_post, get_my_posts, get_posts_by_author, get_post_media,
// add_post_media). They call the PostsService registered as "postsService";
// new public posts and every deletion go on to the relay through the
// WallRelayQueue registered as "wallRelayQueue".
#pragma once

#include "src/db/repositories/posts_repo.h"
#include "src/ipc/arg_reader.h"
#include "src/ipc/command_table.h"

namespace ostrel::commands {

void register_posts_commands(ipc::CommandTable& table);

// The page's Post: postId, authorPeerId, contentType, contentText,
// visibility, lamportClock, createdAt, updatedAt, deletedAt, isLocal.
ipc::Json post_to_json(const db::PostRecord& p);
// The page's PostMedia: id, postId, mediaHash, mediaType, mimeType, fileName,
// fileSize, width, height, durationSeconds, sortOrder.
ipc::Json post_media_to_json(const db::PostMediaRecord& m);

}  // namespace ostrel::commands
