// Likes of posts, kept on this device only: like_post (signed with the
// identity's key), unlike_post, get_post_likes, get_posts_likes_batch and
// get_my_liked_posts. They work on the store ("db") and, to sign, on the
// identity service ("identityService").
#pragma once

#include "src/ipc/command_table.h"

namespace ostrel::commands {

void register_likes_commands(ipc::CommandTable& table);

}  // namespace ostrel::commands
