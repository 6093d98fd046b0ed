// Comments on posts, kept on this device only and never signed: add_comment,
// get_comments, delete_comment and get_comment_counts, over the store ("db").
#pragma once

#include "src/db/repositories/comments_repo.h"
#include "src/ipc/command_table.h"

namespace ostrel::commands {

// Longest comment after trimming, in bytes.
inline constexpr std::size_t kMaxCommentBytes = 262'144;

void register_comments_commands(ipc::CommandTable& table);

// The page's Comment: id, commentId, postId, authorPeerId, authorName,
// content, createdAt, deletedAt.
ipc::Json comment_to_json(const db::CommentRecord& c);

}  // namespace ostrel::commands
