/*
 * Provides two commands that move the application to another profile by requesting a restart
 * through ProcessControl. open_account switches to a registered account and restarts only if its
 * data path is not the one in use; open_new_profile restarts on a freshly named profile. Both
 * refuse when ProcessControl reports that profiles cannot be switched, and both answer with JSON
 * that tells the caller whether a restart was requested.
 */
#include "src/commands/accounts/account_switch_commands.h"

#include <fmt/format.h>

#include "src/app/process_control.h"
#include "src/logging/log.h"
#include "src/services/accounts_service.h"
#include "src/services/identity_security_service.h"

namespace ostrel::commands {
namespace {

using ipc::as_task;
using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using services::AccountsService;

constexpr const char* kTarget = "ostrel_lib::commands::accounts";
constexpr std::string_view kAccountsKey = "accountsService";

AppError no_switching() {
  return AppError::validation("Other accounts cannot be opened while OSTREL_DATA_DIR chooses the data folder");
}

// The profile of a dataPath: none for "default", the name after "profile-".
std::optional<std::string> profile_of(const std::string& data_path) {
  // "default" has no profile name. Otherwise the prefix is cut off by length without being
  // compared, so "profile-work" gives "work"; open_account calls this only after is_safe_data_path
  // has accepted the path.
  if (data_path == "default") return std::nullopt;
  return data_path.substr(std::string_view("profile-").size());
}

CommandResult open_account(Call& call) {
  auto accounts = call.state<AccountsService>(kAccountsKey);
  if (!accounts) return accounts.error();
  auto control = call.state<app::ProcessControl>(app::kProcessControlKey);
  if (!control) return control.error();
  auto id = call.arg<std::string>("accountId");
  if (!id) return id.error();

  if (!(*control)->can_switch_profiles()) return no_switching();
  auto account = (*accounts)->get_account(*id);
  if (!account) return account.error();
  // Two separate outcomes: an error means the lookup failed, while an empty result means no such
  // account.
  if (!*account) return AppError::validation(fmt::format("Account {} is not registered", *id));
  const std::string data_path = (*account)->data_path;
  if (!services::is_safe_data_path(data_path)) {
    return AppError::validation(fmt::format("Account {} has no profile folder that can be opened", *id));
  }

  // Taken before set_active_account, so it describes the state before the switch.
  const bool running = (*accounts)->data_path_in_use() == data_path;
  auto active = (*accounts)->set_active_account(*id);
  // A failure here returns before any restart is requested.
  if (!active) return active.error();
  if (!running) {
    OSTREL_INFO(kTarget, "Opening account {} on its profile", *id);
    (*control)->request_restart(app::RestartPlan{true, profile_of(data_path)});
  }
  Json out = Json::object();
  out["restarting"] = !running;
  out["account"] = records::account_to_json(*active);
  return out;
}

CommandResult open_new_profile(Call& call) {
  auto control = call.state<app::ProcessControl>(app::kProcessControlKey);
  if (!control) return control.error();
  if (!(*control)->can_switch_profiles()) return no_switching();
  const auto& app_data_dir = call.app().app_data_dir();
  if (!app_data_dir) return AppError::internal("The application data folder is not known");

  // The same name goes into the restart plan and the answer, so the caller learns which profile
  // will open.
  const std::string profile = services::fresh_profile_name(*app_data_dir, "account");
  OSTREL_INFO(kTarget, "Opening a new profile: {}", profile);
  (*control)->request_restart(app::RestartPlan{true, profile});
  Json out = Json::object();
  out["restarting"] = true;
  out["profile"] = profile;
  return out;
}

}  // namespace

// The handlers are local to this file, so these table entries are how they are reached.
void register_account_switch_commands(ipc::CommandTable& table) {
  table.add_async("open_account", ErrorForm::Object, as_task<open_account>);
  table.add_async("open_new_profile", ErrorForm::Object, as_task<open_new_profile>);
}

}  // namespace ostrel::commands
