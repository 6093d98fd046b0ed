/*
 * Contact handlers are plain functions that find the ContactsService, read their arguments, make
 * one service call and pass its error on unchanged. The commands that differ only in the service
 * method they call share one template, peer_flag. request_peer_identity stands apart: it is a
 * coroutine that uses the network state and waits for the handle to take the request. Contact rows
 * become JSON through services::contact_info_json, both in lists and alone.
 */
#include "src/commands/contacts/contacts_commands.h"

#include "src/commands/network/network_commands.h"
#include "src/logging/log.h"
#include "src/services/contacts_service.h"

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
using services::ContactsService;

// Keeps the order of the rows; no rows give an empty array, not null.
Json contact_list(const std::vector<db::ContactRecord>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(services::contact_info_json(r));
  return out;
}

CommandResult get_contacts(Call& call) {
  auto svc = call.state<ContactsService>("contactsService");
  if (!svc) return svc.error();
  auto rows = (*svc)->get_contacts();
  if (!rows) return rows.error();
  return contact_list(*rows);
}

CommandResult get_active_contacts(Call& call) {
  auto svc = call.state<ContactsService>("contactsService");
  if (!svc) return svc.error();
  auto rows = (*svc)->get_active_contacts();
  if (!rows) return rows.error();
  return contact_list(*rows);
}

CommandResult get_contact(Call& call) {
  auto svc = call.state<ContactsService>("contactsService");
  if (!svc) return svc.error();
  auto peer_id = call.arg<std::string>("peerId");
  if (!peer_id) return peer_id.error();
  auto row = (*svc)->get_contact(*peer_id);
  if (!row) return row.error();
  // An unknown peer is an answer, not an error: the page gets null. Only a failed lookup takes the
  // error path above.
  return *row ? services::contact_info_json(**row) : Json(nullptr);
}

// Arguments are read one by one, so when several are bad the page hears about the first in this
// order. Nothing reaches the service until all six have been read.
CommandResult add_contact(Call& call) {
  auto svc = call.state<ContactsService>("contactsService");
  if (!svc) return svc.error();
  auto peer_id = call.arg<std::string>("peerId");
  if (!peer_id) return peer_id.error();
  auto public_key = call.arg<std::vector<std::uint8_t>>("publicKey");
  if (!public_key) return public_key.error();
  // Both keys have the same type, so swapping them in the service call would still compile; their
  // order there must be kept.
  auto x25519_public = call.arg<std::vector<std::uint8_t>>("x25519Public");
  if (!x25519_public) return x25519_public.error();
  auto display_name = call.arg<std::string>("displayName");
  if (!display_name) return display_name.error();
  // The outer result reports a bad value, while an absent one is an empty optional inside it,
  // which goes to the service as it is.
  auto avatar_hash = call.optional_arg<std::string>("avatarHash");
  if (!avatar_hash) return avatar_hash.error();
  auto bio = call.optional_arg<std::string>("bio");
  if (!bio) return bio.error();
  auto id = (*svc)->add_contact(*peer_id, *public_key, *x25519_public, *display_name, *avatar_hash, *bio);
  if (!id) return id.error();
  return Json(*id);
}

// The commands that take one peer id and answer a flag.
template <Result<bool> (ContactsService::*Op)(std::string_view)>
CommandResult peer_flag(Call& call) {
  // Op is a template parameter, not a function argument, so each instance has the plain handler
  // signature that as_task is given in the registration. A method fits only if it takes one
  // string_view and returns Result<bool>.
  auto svc = call.state<ContactsService>("contactsService");
  if (!svc) return svc.error();
  auto peer_id = call.arg<std::string>("peerId");
  if (!peer_id) return peer_id.error();
  // The first star opens the result and the second reaches the service. The outer parentheses are
  // needed because a call binds tighter than the member pointer operator.
  auto flag = ((**svc).*Op)(*peer_id);
  if (!flag) return flag.error();
  return Json(*flag);
}

// The coroutine frame holds only a reference to the call, so the call must outlive every
// suspension.
asio::awaitable<CommandResult> request_peer_identity(Call& call) {
  auto state = call.state<NetworkState>("network");
  if (!state) co_return state.error();
  auto text = call.arg<std::string>("peerId");
  if (!text) co_return text.error();
  // The peer id is checked before the network, so a bad one reads the same
  // whether the network runs or not.
  auto peer = parse_peer_id_arg(*text);
  if (!peer) co_return peer.error();
  auto handle = (*state)->get_network_handle();
  if (!handle) co_return handle.error();
  // The null returned below carries no identity; it says only that the request was made without an
  // error.
  auto sent = co_await handle->request_identity(*peer);
  if (!sent) co_return sent.error();
  OSTREL_INFO(kContactsCommandsLog, "Requested identity from peer {}", peer->to_base58());
  co_return Json(nullptr);
}

}  // namespace

// The plain functions are wrapped by as_task. request_peer_identity already returns an awaitable,
// so it is added as it stands.
void register_contacts_commands(ipc::CommandTable& table) {
  using ipc::as_task;
  table.add_async("get_contacts", ErrorForm::Object, as_task<get_contacts>);
  table.add_async("get_active_contacts", ErrorForm::Object, as_task<get_active_contacts>);
  table.add_async("get_contact", ErrorForm::Object, as_task<get_contact>);
  table.add_async("add_contact", ErrorForm::Object, as_task<add_contact>);
  table.add_async("block_contact", ErrorForm::Object, as_task<peer_flag<&ContactsService::block_contact>>);
  table.add_async("unblock_contact", ErrorForm::Object, as_task<peer_flag<&ContactsService::unblock_contact>>);
  table.add_async("remove_contact", ErrorForm::Object, as_task<peer_flag<&ContactsService::remove_contact>>);
  table.add_async("is_contact", ErrorForm::Object, as_task<peer_flag<&ContactsService::is_contact>>);
  table.add_async("is_contact_blocked", ErrorForm::Object, as_task<peer_flag<&ContactsService::is_blocked>>);
  table.add_async("request_peer_identity", ErrorForm::Object, request_peer_identity);
}

}  // namespace ostrel::commands
