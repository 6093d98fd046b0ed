// The paging arguments shared by the post, feed and wall reads: limit
// (optional i64, default 50), beforeTimestamp (optional i64) and beforeId
// (optional string: the postId of the last entry already shown).
#pragma once

#include "src/ipc/command_call.h"
#include "src/services/posts_service.h"

namespace ostrel::commands {

inline ipc::Extracted<services::PostPage> read_post_page(ipc::Call& call) {
  auto limit = call.optional_arg<std::int64_t>("limit");
  if (!limit) return limit.error();
  auto before = call.optional_arg<std::int64_t>("beforeTimestamp");
  if (!before) return before.error();
  auto before_id = call.optional_arg<std::string>("beforeId");
  if (!before_id) return before_id.error();
  return services::PostPage{limit->value_or(50), *before, std::move(*before_id)};
}

}  // namespace ostrel::commands
