/*
 * Connects the page's identity commands to the IdentityService and, when an identity is created,
 * to the account registry as well. Passphrases get special handling: the request reader takes one
 * out of the JSON before parsing, and the unlock and hint commands wipe their own strings right
 * after the service call, before they look at its result. Creating and unlocking both finish by
 * delivering the deep links that were waiting. Most other handlers make a single service call and
 * return its value, or null when there is nothing to report.
 */
#include "src/commands/identity/identity_commands.h"

#include <memory>
#include <optional>
#include <string>

#include "src/app/deep_link.h"
#include "src/crypto/secret_bytes.h"
#include "src/ipc/json_wipe.h"
#include "src/logging/log.h"
#include "src/services/accounts_service.h"
#include "src/services/identity_service.h"

namespace ostrel::ipc {

// The argument `request` of create_identity: an object, or an array of the
// four values. The passphrase is taken out before the record is read, so the
// reader's own copies never hold it, and the copy read from is wiped.
template <>
struct ArgReader<records::CreateIdentityRequest> {
  static ArgError read(const Json& v, records::CreateIdentityRequest& out) {
    nlohmann::json copy(v);
    // Points into copy, so copy must not gain or lose elements while slot is in use. It stays null
    // when the request has no passphrase.
    nlohmann::json* slot = nullptr;
    if (copy.is_object()) {
      auto it = copy.find("passphrase");
      if (it != copy.end()) slot = &*it;
    } else if (copy.is_array() && copy.size() > 1) {
      // In the array form the passphrase is the second value; the size check keeps a shorter array
      // from being indexed past its end.
      slot = &copy[1];
    }
    std::string passphrase;
    // A passphrase of another type is left in place, for the record reader to judge.
    const bool taken = slot != nullptr && slot->is_string();
    // The swap leaves an empty string behind, so the field is still there with its proper type
    // when the record is read.
    if (taken) std::swap(passphrase, slot->get_ref<std::string&>());
    auto request = records::read_create_identity_request(copy);
    // Done before the result is examined, so a refused request is wiped as well.
    wipe_json(copy);
    if (request) {
      out = std::move(*request);
      // The swap hands the passphrase to out and takes the reader's placeholder in exchange. The
      // wipe below then clears that placeholder on success, or the passphrase itself when the
      // request was refused.
      if (taken) out.passphrase.swap(passphrase);
    }
    crypto::wipe(passphrase);
    if (!request) return request.error().text();
    return std::nullopt;
  }
};

}  // namespace ostrel::ipc

namespace ostrel::commands {
namespace {

using ipc::as_task;
using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using services::AccountsService;
using services::IdentityService;

constexpr const char* kTarget = "ostrel_lib::commands::identity";
// These keys must equal the names the services are registered under, since state is looked up by
// key and type.
constexpr std::string_view kIdentityKey = "identityService";
constexpr std::string_view kAccountsKey = "accountsService";

Json null_json() { return Json(nullptr); }

CommandResult has_identity(Call& call) {
  auto identity = call.state<IdentityService>(kIdentityKey);
  if (!identity) return identity.error();
  auto has = (*identity)->has_identity();
  if (!has) return has.error();
  return Json(*has);
}

CommandResult is_identity_unlocked(Call& call) {
  auto identity = call.state<IdentityService>(kIdentityKey);
  if (!identity) return identity.error();
  return Json((*identity)->is_unlocked());
}

CommandResult get_identity_info(Call& call) {
  auto identity = call.state<IdentityService>(kIdentityKey);
  if (!identity) return identity.error();
  auto info = (*identity)->get_identity_info();
  if (!info) return info.error();
  // Having no identity yet is a normal answer, null, not an error.
  if (!*info) return null_json();
  return records::identity_info_to_json(**info);
}

CommandResult create_identity(Call& call) {
  auto identity = call.state<IdentityService>(kIdentityKey);
  if (!identity) return identity.error();
  // The registry is looked up before anything is created, so if it is missing the command fails
  // without leaving a new identity behind.
  auto accounts = call.state<AccountsService>(kAccountsKey);
  if (!accounts) return accounts.error();
  auto request = call.arg<records::CreateIdentityRequest>("request");
  if (!request) return request.error();

  // The service consumes the request; the registry needs these two.
  const std::string display_name = request->display_name;
  const std::optional<std::string> bio = request->bio;
  // The request is moved from here and must not be read afterwards.
  auto info = (*identity)->create_identity(std::move(*request));
  if (!info) return info.error();

  // The identity exists by now, so a registry failure is only logged and the command still
  // succeeds. Returning the error would tell the page that creation had failed.
  auto account = (*accounts)->register_account(info->peer_id, display_name, bio, info->avatar_hash);
  if (account) {
    OSTREL_INFO(kTarget, "Registered new account in registry: {}", account->id);
  } else {
    OSTREL_INFO(kTarget, "Could not register account (may already exist): {}", account.error().display());
  }
  // Reached only once creation has succeeded; an earlier error returns without delivering links.
  app::deliver_pending_deep_links(call.app());
  return records::identity_info_to_json(*info);
}

CommandResult unlock_identity(Call& call) {
  auto identity = call.state<IdentityService>(kIdentityKey);
  if (!identity) return identity.error();
  auto passphrase = call.arg<std::string>("passphrase");
  if (!passphrase) return passphrase.error();
  auto info = (*identity)->unlock(*passphrase);
  // Must stay between the call and the error check: moved below the check, a failed unlock would
  // return with the passphrase still in memory.
  crypto::wipe(*passphrase);
  if (!info) return info.error();
  app::deliver_pending_deep_links(call.app());
  return records::identity_info_to_json(*info);
}

CommandResult lock_identity(Call& call) {
  auto identity = call.state<IdentityService>(kIdentityKey);
  if (!identity) return identity.error();
  (*identity)->lock();
  // The answer is null whatever the state was before; the handler does not check whether the
  // identity was unlocked.
  return null_json();
}

CommandResult update_display_name(Call& call) {
  auto identity = call.state<IdentityService>(kIdentityKey);
  if (!identity) return identity.error();
  auto display_name = call.arg<std::string>("displayName");
  if (!display_name) return display_name.error();
  // The name is passed on as given; a refusal can come only from the service.
  if (auto done = (*identity)->update_display_name(*display_name); !done) return done.error();
  return null_json();
}

CommandResult update_bio(Call& call) {
  auto identity = call.state<IdentityService>(kIdentityKey);
  if (!identity) return identity.error();
  // Null or absent is a valid value here and reaches the service as an empty optional. The hint in
  // the next command is read in the same way.
  auto bio = call.optional_arg<std::string>("bio");
  if (!bio) return bio.error();
  if (auto done = (*identity)->update_bio(*bio); !done) return done.error();
  return null_json();
}

CommandResult update_passphrase_hint(Call& call) {
  auto identity = call.state<IdentityService>(kIdentityKey);
  if (!identity) return identity.error();
  auto hint = call.optional_arg<std::string>("hint");
  if (!hint) return hint.error();
  auto passphrase = call.optional_arg<std::string>("passphrase");
  if (!passphrase) return passphrase.error();
  // value_or copies, so from here the passphrase exists in two strings and each needs its own
  // wipe. An absent one is passed to the service as an empty string.
  std::string given = passphrase->value_or("");
  // Tests the inner optional, because there is nothing to wipe when no passphrase was given.
  if (*passphrase) crypto::wipe(**passphrase);
  auto done = (*identity)->update_passphrase_hint(*hint, given);
  // Wiped before the error return, as in unlock_identity, so both outcomes clear it.
  crypto::wipe(given);
  if (!done) return done.error();
  return null_json();
}

CommandResult get_peer_id(Call& call) {
  auto identity = call.state<IdentityService>(kIdentityKey);
  if (!identity) return identity.error();
  auto peer_id = (*identity)->get_peer_id();
  if (!peer_id) return peer_id.error();
  return Json(std::move(*peer_id));
}

}  // namespace

// ErrorForm::Never goes with the two commands that get no error from their service call:
// is_unlocked gives a plain value, and nothing is read back from lock. A handler that starts to
// pass on service errors needs ErrorForm::Object, like the rest.
void register_identity_commands(ipc::CommandTable& table) {
  table.add_async("has_identity", ErrorForm::Object, as_task<has_identity>);
  table.add_async("is_identity_unlocked", ErrorForm::Never, as_task<is_identity_unlocked>);
  table.add_async("get_identity_info", ErrorForm::Object, as_task<get_identity_info>);
  table.add_async("create_identity", ErrorForm::Object, as_task<create_identity>);
  table.add_async("unlock_identity", ErrorForm::Object, as_task<unlock_identity>);
  table.add_async("lock_identity", ErrorForm::Never, as_task<lock_identity>);
  table.add_async("update_display_name", ErrorForm::Object, as_task<update_display_name>);
  table.add_async("update_bio", ErrorForm::Object, as_task<update_bio>);
  table.add_async("update_passphrase_hint", ErrorForm::Object, as_task<update_passphrase_hint>);
  table.add_async("get_peer_id", ErrorForm::Object, as_task<get_peer_id>);
}

}  // namespace ostrel::commands
