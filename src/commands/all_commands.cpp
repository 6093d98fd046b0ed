/*
 * Fills one command table by calling the register function of each command family in turn. The
 * table is passed by reference through all of them, so the names of every family end up side by
 * side in a single set. Nothing is returned and no call looks at the result of another.
 */
#include "src/commands/all_commands.h"

#include "src/commands/accounts/account_switch_commands.h"
#include "src/commands/accounts/accounts_commands.h"
#include "src/commands/boards/board_commands.h"
#include "src/commands/bootstrap/bootstrap_commands.h"
#include "src/commands/calling/calling_commands.h"
#include "src/commands/comments/comments_commands.h"
#include "src/commands/contacts/contacts_commands.h"
#include "src/commands/content_sync/content_sync_commands.h"
#include "src/commands/feed/feed_commands.h"
#include "src/commands/identity/identity_commands.h"
#include "src/commands/identity/identity_security_commands.h"
#include "src/commands/network/contact_string_commands.h"
#include "src/commands/media/link_preview_command.h"
#include "src/commands/media/media_commands.h"
#include "src/commands/media/preload_command.h"
#include "src/commands/messaging/messaging_commands.h"
#include "src/commands/likes/likes_commands.h"
#include "src/commands/network/network_commands.h"
#include "src/commands/permissions/permissions_commands.h"
#include "src/commands/posts/posts_commands.h"
#include "src/commands/rss/rss_commands.h"
#include "src/commands/system/system_commands.h"
#include "src/commands/wall_sync/wall_sync_commands.h"

namespace ostrel::commands {

// Including a family's header adds nothing by itself; the call here does. A new family needs both
// lines. Some areas are split over several functions, such as accounts and account switching, or
// media, preload and link preview, and each of those needs its own call. A command name should be
// unique over all families, not just within its own.
void register_all_commands(ipc::CommandTable& table) {
  register_system_commands(table);
  register_identity_commands(table);
  register_accounts_commands(table);
  register_identity_security_commands(table);
  register_account_switch_commands(table);
  register_network_commands(table);
  register_contact_string_commands(table);
  register_bootstrap_commands(table);
  register_contacts_commands(table);
  register_permissions_commands(table);
  register_messaging_commands(table);
  register_calling_commands(table);
  register_posts_commands(table);
  register_likes_commands(table);
  register_feed_commands(table);
  register_comments_commands(table);
  register_media_commands(table);
  register_preload_command(table);
  register_link_preview_command(table);
  register_content_sync_commands(table);
  register_board_commands(table);
  register_wall_sync_commands(table);
  register_rss_commands(table);
}

}  // namespace ostrel::commands
