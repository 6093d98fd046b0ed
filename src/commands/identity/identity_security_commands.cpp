/*
 * Handlers that turn a call into one request on the identity security service and its result into
 * JSON. They look up services and arguments first and return at the first error, so a call that
 * lacks one changes nothing. Passphrases sit in local strings that are overwritten when the
 * handler ends. Restoring may also switch the active account and ask for a restart; deleting may
 * have to wait for the network to stop, so that handler alone is a coroutine.
 */
#include "src/commands/identity/identity_security_commands.h"

#include "src/app/process_control.h"
#include "src/commands/network/network_commands.h"
#include "src/crypto/secret_bytes.h"
#include "src/services/accounts_service.h"
#include "src/services/identity_security_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in delete_identity
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::commands {
namespace {

using ipc::as_task;
using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using services::IdentitySecurityService;

constexpr std::string_view kSecurityKey = "identitySecurityService";

// Wipes a passphrase argument when the handler ends.
struct Wiped {
  // Held by reference, so a Wiped must be declared after the string it covers: locals are
  // destroyed in reverse order, and the wipe then runs while the string still exists.
  std::string& text;
  ~Wiped() { crypto::wipe(text); }
};

CommandResult change_passphrase(Call& call) {
  auto security = call.state<IdentitySecurityService>(kSecurityKey);
  if (!security) return security.error();
  auto current = call.arg<std::string>("currentPassphrase");
  if (!current) return current.error();
  // Set up before the second argument is read, so that the early return for a missing
  // newPassphrase wipes this one too.
  Wiped wipe_current{*current};
  auto next = call.arg<std::string>("newPassphrase");
  if (!next) return next.error();
  Wiped wipe_next{*next};
  if (auto done = (*security)->change_passphrase(*current, *next); !done) return done.error();
  return Json(nullptr);
}

CommandResult export_identity_backup(Call& call) {
  auto security = call.state<IdentitySecurityService>(kSecurityKey);
  if (!security) return security.error();
  auto backup = (*security)->export_backup();
  if (!backup) return backup.error();
  return Json(std::move(*backup));
}

CommandResult restore_identity_backup(Call& call) {
  auto security = call.state<IdentitySecurityService>(kSecurityKey);
  if (!security) return security.error();
  auto control = call.state<app::ProcessControl>(app::kProcessControlKey);
  if (!control) return control.error();
  auto accounts = call.state<services::AccountsService>("accountsService");
  if (!accounts) return accounts.error();
  auto file = call.arg<Json>("backup");
  if (!file) return file.error();
  auto passphrase = call.arg<std::string>("passphrase");
  if (!passphrase) return passphrase.error();
  Wiped wipe_passphrase{*passphrase};

  // Parsed before the service is asked, so a malformed backup ends the command with nothing
  // restored.
  auto backup = records::read_identity_backup(nlohmann::json(*file));
  if (!backup) return backup.error();
  auto restored = (*security)->restore_backup(*backup, *passphrase);
  if (!restored) return restored.error();
  // new_profile is empty when the backup went into the running profile; then neither the active
  // account nor the process is touched. Otherwise the account is made active before the restart is
  // requested, and a failure there returns without a restart.
  if (restored->new_profile) {
    if (auto active = (*accounts)->set_active_account(restored->info.peer_id); !active) return active.error();
    (*control)->request_restart(app::RestartPlan{true, restored->new_profile});
  }
  Json out = Json::object();
  out["identity"] = records::identity_info_to_json(restored->info);
  out["restarting"] = restored->new_profile.has_value();
  return out;
}

boost::asio::awaitable<CommandResult> delete_identity(Call& call) {
  auto security = call.state<IdentitySecurityService>(kSecurityKey);
  if (!security) co_return security.error();
  auto network = call.state<NetworkState>("networkState");
  if (!network) co_return network.error();
  auto passphrase = call.arg<std::string>("passphrase");
  if (!passphrase) co_return passphrase.error();
  Wiped wipe_passphrase{*passphrase};
  // The network speaks as this identity; it goes first.
  if ((*network)->is_running()) {
    // A failed stop ends the command before anything is deleted. The coroutine frame keeps the
    // passphrase and its wiper across the wait.
    if (auto stopped = co_await stop_network(**network); !stopped) co_return stopped.error();
  }
  if (auto done = (*security)->delete_identity(*passphrase); !done) co_return done.error();
  co_return Json(nullptr);
}

}  // namespace

void register_identity_security_commands(ipc::CommandTable& table) {
  // as_task adapts the plain handlers to add_async; delete_identity is a coroutine already and
  // goes in as it is.
  table.add_async("change_passphrase", ErrorForm::Object, as_task<change_passphrase>);
  table.add_async("export_identity_backup", ErrorForm::Object, as_task<export_identity_backup>);
  table.add_async("restore_identity_backup", ErrorForm::Object, as_task<restore_identity_backup>);
  table.add_async("delete_identity", ErrorForm::Object, delete_identity);
}

}  // namespace ostrel::commands
