/*
 * Exposes the permissions service to the page as commands. Each handler looks up the service,
 * reads its arguments in a fixed order, calls one service method and turns the result into JSON,
 * returning at the first error. Handlers with the same shape share a template that takes the
 * service method as a parameter, so the registration table at the end decides which list each
 * command reads.
 */
#include "src/commands/permissions/permissions_commands.h"

#include "src/db/sqlite.h"
#include "src/services/permissions_service.h"

namespace ostrel::commands {
namespace {

using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using services::Capability;
using services::PermissionsService;

CommandResult grant_permission(Call& call) {
  auto svc = call.state<PermissionsService>("permissionsService");
  if (!svc) return svc.error();
  auto subject = call.arg<std::string>("subjectPeerId");
  if (!subject) return subject.error();
  auto capability_text = call.arg<std::string>("capability");
  if (!capability_text) return capability_text.error();
  // Two layers: the outer result tells whether the argument could be read, the inner optional
  // whether it was given. The inner one goes to the service as it is, so a grant without an expiry
  // stays distinct from one of zero seconds.
  auto expires_in = call.optional_arg<std::int64_t>("expiresInSeconds");
  if (!expires_in) return expires_in.error();
  // Parsed only after all arguments are read, so a malformed expiresInSeconds is reported before
  // an unknown capability.
  auto capability = services::parse_capability(*capability_text);
  if (!capability) return capability.error();
  auto grant = (*svc)->grant_permission(*subject, *capability, *expires_in);
  if (!grant) return grant.error();
  return services::grant_result_json(*grant);
}

CommandResult grant_all_permissions(Call& call) {
  auto svc = call.state<PermissionsService>("permissionsService");
  if (!svc) return svc.error();
  auto subject = call.arg<std::string>("subjectPeerId");
  if (!subject) return subject.error();
  Json out = Json::array();
  // The answer follows this order: Chat, WallRead, Call. The first grant that fails ends the
  // command with its error and no partial list; grants made before it are not taken back here.
  for (Capability c : {Capability::Chat, Capability::WallRead, Capability::Call}) {
    // nullopt means no expiry is passed; unlike grant_permission, this command reads no
    // expiresInSeconds.
    auto grant = (*svc)->grant_permission(*subject, c, std::nullopt);
    if (!grant) return grant.error();
    out.push_back(services::grant_result_json(*grant));
  }
  return out;
}

CommandResult revoke_permission(Call& call) {
  auto svc = call.state<PermissionsService>("permissionsService");
  if (!svc) return svc.error();
  auto grant_id = call.arg<std::string>("grantId");
  if (!grant_id) return grant_id.error();
  auto revoked = (*svc)->revoke_permission(*grant_id);
  if (!revoked) return revoked.error();
  // Success is answered with a plain true; a failed revocation has already returned its error
  // above.
  return Json(true);
}

// peer_has_capability and we_have_capability: a peer id under `key`, then
// the capability text.
template <Result<bool> (PermissionsService::*Check)(std::string_view, Capability)>
CommandResult capability_check(Call& call, std::string_view key) {
  auto svc = call.state<PermissionsService>("permissionsService");
  if (!svc) return svc.error();
  auto peer_id = call.arg<std::string>(key);
  if (!peer_id) return peer_id.error();
  auto capability_text = call.arg<std::string>("capability");
  if (!capability_text) return capability_text.error();
  auto capability = services::parse_capability(*capability_text);
  if (!capability) return capability.error();
  // `svc` is a result holding a pointer-like handle, so it is dereferenced twice to reach the
  // object on which the member pointer `Check` is called.
  auto held = ((**svc).*Check)(*peer_id, *capability);
  if (!held) return held.error();
  // A capability that is not held is a successful answer of false, not an error.
  return Json(*held);
}

CommandResult peer_has_capability(Call& call) {
  return capability_check<&PermissionsService::peer_has_capability>(call, "peerId");
}

CommandResult we_have_capability(Call& call) {
  // The key differs from peer_has_capability because here the named peer is the issuer of the
  // grant and we are its holder.
  return capability_check<&PermissionsService::we_have_capability>(call, "issuerPeerId");
}

template <Result<std::vector<db::PermissionGrantRecord>> (PermissionsService::*List)()>
CommandResult grant_list(Call& call) {
  auto svc = call.state<PermissionsService>("permissionsService");
  if (!svc) return svc.error();
  auto rows = ((**svc).*List)();
  if (!rows) return rows.error();
  Json out = Json::array();
  // The current time is passed with each record, so anything derived from it reflects the moment
  // of the request rather than of the grant.
  for (const auto& r : *rows) out.push_back(services::grant_info_json(r, db::unix_now()));
  return out;
}

CommandResult get_chat_peers(Call& call) {
  auto svc = call.state<PermissionsService>("permissionsService");
  if (!svc) return svc.error();
  auto peers = (*svc)->get_chat_peers();
  if (!peers) return peers.error();
  return Json(*peers);
}

}  // namespace

// The handlers are plain synchronous functions; as_task adapts each to the form add_async takes.
// The strings are the names the page calls, so renaming one breaks its callers.
void register_permissions_commands(ipc::CommandTable& table) {
  using ipc::as_task;
  table.add_async("grant_permission", ErrorForm::Object, as_task<grant_permission>);
  table.add_async("grant_all_permissions", ErrorForm::Object, as_task<grant_all_permissions>);
  table.add_async("revoke_permission", ErrorForm::Object, as_task<revoke_permission>);
  table.add_async("peer_has_capability", ErrorForm::Object, as_task<peer_has_capability>);
  table.add_async("we_have_capability", ErrorForm::Object, as_task<we_have_capability>);
  table.add_async("get_granted_permissions", ErrorForm::Object,
                  as_task<grant_list<&PermissionsService::get_granted_permissions>>);
  table.add_async("get_received_permissions", ErrorForm::Object,
                  as_task<grant_list<&PermissionsService::get_received_permissions>>);
  table.add_async("get_chat_peers", ErrorForm::Object, as_task<get_chat_peers>);
}

}  // namespace ostrel::commands
