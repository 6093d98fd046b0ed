/*
 * Answers the chat commands that arrive over IPC: a handler takes its service and arguments out of
 * the Call, asks MessagingService, and answers with JSON or an error. Sending and editing are
 * coroutines that also use NetworkState: the messaging service stores first, and only then is the
 * network handle asked to deliver. The other handlers are plain functions that need the messaging
 * service alone and are wrapped into tasks when they are registered. Nothing is remembered here
 * between two calls.
 */
#include "src/commands/messaging/messaging_commands.h"

#include "src/commands/network/network_commands.h"
#include "src/logging/log.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::commands {
namespace {

namespace asio = boost::asio;
using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using services::MessagingService;

constexpr std::string_view kLog = kMessagingCommandsLog;
// Stands in when the call leaves out "limit"; a limit that is given is passed on unchanged.
constexpr std::int64_t kDefaultPageSize = 50;

// The test is for presence, not for the value: an optional that holds 0 gives 0, and only an empty
// one gives null.
template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Keeps the state key of the service in one place. The result holds either a shared_ptr or an
// error, so callers test it before they write (*svc)->.
ipc::Extracted<std::shared_ptr<MessagingService>> messaging(Call& call) {
  return call.state<MessagingService>("messagingService");
}

// Stores a message and then sends it. An error from the steps after the store means "not sent",
// not "not stored". The Call is taken by reference and an Asio coroutine starts only when awaited,
// so the caller must keep the Call alive until then.
asio::awaitable<CommandResult> send_message(Call& call) {
  auto svc = messaging(call);
  if (!svc) co_return svc.error();
  auto state = call.state<NetworkState>("network");
  if (!state) co_return state.error();
  auto peer_text = call.arg<std::string>("peerId");
  if (!peer_text) co_return peer_text.error();
  auto content = call.arg<std::string>("content");
  if (!content) co_return content.error();
  auto content_type = call.optional_arg<std::string>("contentType");
  if (!content_type) co_return content_type.error();
  auto reply_to = call.optional_arg<std::string>("replyTo");
  if (!reply_to) co_return reply_to.error();

  // The message's stream opens while the message is stored; nothing of the
  // message leaves before that. A bad peer id is reported after storing.
  auto peer = parse_peer_id_arg(*peer_text);
  // A missing handle is kept rather than returned at once: a stopped network must not prevent the
  // message from being stored. Opening the stream early needs both the peer and the handle, and is
  // skipped without them.
  auto handle = (*state)->get_network_handle();
  if (peer && handle) handle->prepare_message_stream(*peer);
  // Stored first: a message that cannot leave now stays pending and goes
  // out when the peer connects.
  auto outgoing = (*svc)->send_message_encoded(*peer_text, *content, content_type->value_or("text"), *reply_to);
  if (!outgoing) co_return outgoing.error();
  // Refers into outgoing and stays valid through the send, because only outgoing->request is moved
  // out.
  const records::DirectMessage& message = outgoing->message;
  if (!peer) co_return peer.error();
  if (!handle) co_return handle.error();
  // The peer is moved away here, which is why the log line below prints peer_text.
  auto sent = co_await handle->send_message(std::move(*peer), std::move(outgoing->request));
  if (!sent) co_return sent.error();
  OSTREL_INFO(kLog, "Message {} sent to peer {}", message.message_id, *peer_text);
  // All three values come from the stored record; the caller supplied none of them.
  Json out = Json::object();
  out["messageId"] = message.message_id;
  out["conversationId"] = message.conversation_id;
  out["sentAt"] = message.timestamp;
  co_return out;
}

// Changes the stored message and then asks the network to deliver. Success answers null, as there
// is nothing new for the caller to learn.
asio::awaitable<CommandResult> edit_message(Call& call) {
  auto svc = messaging(call);
  if (!svc) co_return svc.error();
  auto state = call.state<NetworkState>("network");
  if (!state) co_return state.error();
  auto message_id = call.arg<std::string>("messageId");
  if (!message_id) co_return message_id.error();
  auto new_content = call.arg<std::string>("newContent");
  if (!new_content) co_return new_content.error();
  auto peer_text = call.arg<std::string>("peerId");
  if (!peer_text) co_return peer_text.error();

  OSTREL_INFO(kLog, "Editing message {}", *message_id);
  auto edit = (*svc)->edit_message(*message_id, *new_content, *peer_text);
  if (!edit) co_return edit.error();
  // Stored and pending: it goes out behind its message, now or once the
  // peer connects, so nothing after this point fails the edit.
  auto peer = parse_peer_id_arg(*peer_text);
  if (!peer) co_return peer.error();
  auto handle = (*state)->get_network_handle();
  // Unlike in send_message, a stopped network counts as success here.
  if (!handle) co_return Json(nullptr);
  // The edit itself is not an argument: send_pending gets only the peer, so the edit must be in
  // the store before this call.
  if (auto sent = co_await handle->send_pending(std::move(*peer)); !sent) {
    OSTREL_DEBUG(kLog, "Edit for message {} waits: {}", *message_id, sent.error().display());
  }
  OSTREL_INFO(kLog, "Edit for message {} sent to peer {} (best effort)", *message_id, *peer_text);
  co_return Json(nullptr);
}

CommandResult get_conversations(Call& call) {
  auto svc = messaging(call);
  if (!svc) return svc.error();
  auto list = (*svc)->get_conversations();
  if (!list) return list.error();
  // Starts as an array, so that no conversations answer [] and not null.
  Json out = Json::array();
  for (const auto& c : *list) out.push_back(conversation_to_json(c));
  return out;
}

CommandResult get_messages(Call& call) {
  auto svc = messaging(call);
  if (!svc) return svc.error();
  auto peer = call.arg<std::string>("peerId");
  if (!peer) return peer.error();
  auto limit = call.optional_arg<std::int64_t>("limit");
  if (!limit) return limit.error();
  auto before = call.optional_arg<std::int64_t>("beforeTimestamp");
  if (!before) return before.error();
  auto before_id = call.optional_arg<std::string>("beforeId");
  if (!before_id) return before_id.error();
  // An omitted limit becomes 50. The two "before" arguments stay optionals, so the service can
  // tell "not given" from a 0 or an empty id.
  auto page = (*svc)->get_messages(*peer, limit->value_or(kDefaultPageSize), *before, *before_id);
  if (!page) return page.error();
  Json out = Json::array();
  for (const auto& m : *page) out.push_back(chat_message_to_json(m));
  return out;
}

CommandResult get_unread_count(Call& call) {
  auto svc = messaging(call);
  if (!svc) return svc.error();
  auto peer = call.arg<std::string>("peerId");
  if (!peer) return peer.error();
  auto n = (*svc)->get_unread_count(*peer);
  if (!n) return n.error();
  return Json(*n);
}

// Adds up the conversation list instead of asking for a total: conversations with 2, 0 and 3
// unread messages give 5, and an empty list gives 0. The work grows with the number of
// conversations.
CommandResult get_total_unread_count(Call& call) {
  auto svc = messaging(call);
  if (!svc) return svc.error();
  auto list = (*svc)->get_conversations();
  if (!list) return list.error();
  std::int64_t total = 0;
  for (const auto& c : *list) total += c.unread_count;
  return Json(total);
}

// The three commands that take one peer id and answer a count.
template <Result<std::int64_t> (MessagingService::*Op)(std::string_view)>
CommandResult peer_count(Call& call, std::string_view log_line) {
  auto svc = messaging(call);
  if (!svc) return svc.error();
  auto peer = call.arg<std::string>("peerId");
  if (!peer) return peer.error();
  // Written before the operation runs, so a failed one leaves its line too. An empty log_line
  // writes nothing.
  if (!log_line.empty()) OSTREL_INFO(kLog, "{} {}", log_line, *peer);
  // Op is a member function pointer fixed at compile time. The two stars lead from the result to
  // the shared_ptr and on to the service, since .* needs the object itself.
  auto n = ((**svc).*Op)(*peer);
  if (!n) return n.error();
  return Json(*n);
}

CommandResult mark_conversation_read(Call& call) {
  return peer_count<&MessagingService::mark_conversation_read>(call, "");
}
CommandResult delete_conversation(Call& call) {
  return peer_count<&MessagingService::delete_conversation>(call, "Deleting conversation with peer");
}
CommandResult clear_conversation_history(Call& call) {
  return peer_count<&MessagingService::clear_conversation_history>(call, "Clearing conversation history with peer");
}

}  // namespace

// Four fields may be absent and go through nullable, so their keys are present in every record.
Json chat_message_to_json(const services::ChatMessage& m) {
  Json j = Json::object();
  j["messageId"] = m.message_id;
  j["conversationId"] = m.conversation_id;
  j["senderPeerId"] = m.sender_peer_id;
  j["recipientPeerId"] = m.recipient_peer_id;
  j["content"] = m.content;
  j["contentType"] = m.content_type;
  j["replyToMessageId"] = nullable(m.reply_to_message_id);
  j["sentAt"] = m.sent_at;
  j["lamportClock"] = m.lamport_clock;
  j["deliveredAt"] = nullable(m.delivered_at);
  j["readAt"] = nullable(m.read_at);
  j["status"] = m.status;
  j["isOutgoing"] = m.is_outgoing;
  j["editedAt"] = nullable(m.edited_at);
  return j;
}

// The unreadCount sent here is the same field that get_total_unread_count adds up, so the two
// agree for the same list.
Json conversation_to_json(const db::ConversationSummary& c) {
  Json j = Json::object();
  j["conversationId"] = c.conversation_id;
  j["peerId"] = c.peer_id;
  j["lastMessageAt"] = c.last_message_at;
  j["unreadCount"] = c.unread_count;
  return j;
}

// The two coroutines are registered as they are. The other handlers return a CommandResult
// directly and need ipc::as_task to fit add_async.
void register_messaging_commands(ipc::CommandTable& table) {
  table.add_async("send_message", ErrorForm::Object, send_message);
  table.add_async("edit_message", ErrorForm::Object, edit_message);
  table.add_async("get_conversations", ErrorForm::Object, ipc::as_task<get_conversations>);
  table.add_async("get_messages", ErrorForm::Object, ipc::as_task<get_messages>);
  table.add_async("get_unread_count", ErrorForm::Object, ipc::as_task<get_unread_count>);
  table.add_async("get_total_unread_count", ErrorForm::Object, ipc::as_task<get_total_unread_count>);
  table.add_async("mark_conversation_read", ErrorForm::Object, ipc::as_task<mark_conversation_read>);
  table.add_async("delete_conversation", ErrorForm::Object, ipc::as_task<delete_conversation>);
  table.add_async("clear_conversation_history", ErrorForm::Object, ipc::as_task<clear_conversation_history>);
}

}  // namespace ostrel::commands
