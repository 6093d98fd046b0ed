/*
 * Answers the front end's account commands by passing them to the shared AccountsService and
 * turning its records into JSON. A handler fetches the service first, then reads its arguments,
 * then makes its call, and the first failure is returned as the command's error. Two handlers
 * reach further: a metadata update can also change the running identity's photo, and the photo
 * command hands its file reading to the media service when there is one. An account that does not
 * exist is answered with null by the read commands, not with an error.
 */
#include "src/commands/accounts/accounts_commands.h"

#include <optional>
#include <string>

#include "src/commands/media/media_commands.h"
#include "src/crypto/base64.h"
#include "src/services/accounts_service.h"
#include "src/services/identity_service.h"
#include "src/services/media_kind.h"
#include "src/services/media_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::commands {
namespace {

using ipc::as_task;
using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using services::AccountsService;

// State is looked up by this text together with the type, so it has to match the key the service
// was stored under.
constexpr std::string_view kAccountsKey = "accountsService";

// Keeps "no such account" apart from a failed lookup: callers return the error first, and an empty
// optional that gets this far becomes JSON null.
Json account_or_null(const std::optional<records::AccountInfo>& account) {
  return account ? Json(records::account_to_json(*account)) : Json(nullptr);
}

CommandResult list_accounts(Call& call) {
  auto accounts = call.state<AccountsService>(kAccountsKey);
  if (!accounts) return accounts.error();
  auto list = (*accounts)->list_accounts();
  if (!list) return list.error();
  Json out = Json::array();
  for (const auto& account : *list) out.push_back(records::account_to_json(account));
  return out;
}

// Runs `then` with the service and the account that "accountId" names
// (none when it is not registered).
template <class F>
CommandResult with_named_account(Call& call, F then) {
  // The service comes before the argument, so with no service the caller gets that error even when
  // accountId is missing too.
  auto accounts = call.state<AccountsService>(kAccountsKey);
  if (!accounts) return accounts.error();
  auto id = call.arg<std::string>("accountId");
  if (!id) return id.error();
  auto account = (*accounts)->get_account(*id);
  if (!account) return account.error();
  // `then` is handed references to the service and to a local optional. Both hold only during this
  // call, so `then` must build its result at once and keep neither.
  return then(**accounts, *account);
}

CommandResult get_account(Call& call) {
  return with_named_account(call, [](AccountsService&, const std::optional<records::AccountInfo>& account) {
    return CommandResult(account_or_null(account));
  });
}

// Null means that no account is active; an error means that the lookup itself failed.
CommandResult get_active_account(Call& call) {
  auto accounts = call.state<AccountsService>(kAccountsKey);
  if (!accounts) return accounts.error();
  auto account = (*accounts)->get_active_account();
  if (!account) return account.error();
  return account_or_null(*account);
}

CommandResult has_accounts(Call& call) {
  auto accounts = call.state<AccountsService>(kAccountsKey);
  if (!accounts) return accounts.error();
  auto has = (*accounts)->has_accounts();
  if (!has) return has.error();
  return Json(*has);
}

// Answers with the account as the service returns it after the change. This handler starts no
// restart; moving the program to another profile is the work of open_account.
CommandResult set_active_account(Call& call) {
  auto accounts = call.state<AccountsService>(kAccountsKey);
  if (!accounts) return accounts.error();
  auto id = call.arg<std::string>("accountId");
  if (!id) return id.error();
  auto account = (*accounts)->set_active_account(*id);
  if (!account) return account.error();
  return records::account_to_json(*account);
}

CommandResult remove_account(Call& call) {
  auto accounts = call.state<AccountsService>(kAccountsKey);
  if (!accounts) return accounts.error();
  auto id = call.arg<std::string>("accountId");
  if (!id) return id.error();
  // Read as a required argument, with no default: a caller has to say outright whether the
  // account's data goes too.
  auto delete_data = call.arg<bool>("deleteData");
  if (!delete_data) return delete_data.error();
  if (auto done = (*accounts)->remove_account(*id, *delete_data); !done) return done.error();
  return Json(nullptr);
}

CommandResult update_account_metadata(Call& call) {
  auto accounts = call.state<AccountsService>(kAccountsKey);
  if (!accounts) return accounts.error();
  auto id = call.arg<std::string>("accountId");
  if (!id) return id.error();
  // The three fields are optional, and all are read before anything is changed. A wrong type in
  // avatarHash therefore stops the command while the identity and the account are both still as
  // they were.
  auto display_name = call.optional_arg<std::string>("displayName");
  if (!display_name) return display_name.error();
  auto bio = call.optional_arg<std::string>("bio");
  if (!bio) return bio.error();
  auto avatar_hash = call.optional_arg<std::string>("avatarHash");
  if (!avatar_hash) return avatar_hash.error();
  // The running identity's photo is the one its contacts are sent.
  if (*avatar_hash) {
    // A missing identity service, or a peer id that can't be read, skips this step without an
    // error. The account's own record is still updated below.
    if (auto identity = call.state<services::IdentityService>("identityService"); identity) {
      auto own = (*identity)->get_peer_id();
      if (own && *own == *id) {
        // An empty avatarHash takes the photo away: the identity gets nullopt for it, while the
        // account update below gets the empty string as sent. This copy must be made before
        // avatar_hash is moved from.
        const std::optional<std::string> photo =
            (*avatar_hash)->empty() ? std::nullopt : std::optional<std::string>(**avatar_hash);
        // The identity is changed first, so when it refuses the photo the command ends before the
        // account record is touched.
        if (auto set = (*identity)->update_avatar_hash(photo); !set) return set.error();
      }
    }
  }
  auto account = (*accounts)->update_account_metadata(*id, std::move(*display_name), std::move(*bio),
                                                      std::move(*avatar_hash));
  if (!account) return account.error();
  return records::account_to_json(*account);
}

// An account's photo read from its own profile's media folder, so the
// chooser can show it whichever profile runs: a data URL, or null when the
// account has none, the file is not there or is not a picture.
Json account_photo(const AccountsService& accounts, const records::AccountInfo& account) {
  // The one answer for every way of having no photo. No step below reports an error, so a missing
  // or unreadable file can't make the command fail.
  const Json none(nullptr);
  if (!account.avatar_hash || account.avatar_hash->empty()) return none;
  const auto folder = accounts.data_folder(account.data_path);
  if (!folder) return none;
  auto path = services::find_media_file(*folder / "media", *account.avatar_hash);
  if (!path) return none;
  auto bytes = read_media_file(path->string(), services::kMaxMediaBytes);
  if (!bytes) return none;
  // The type is judged from the bytes read, not from a file name, and the data URL uses the mime
  // found here. A video file is refused at this point even if the account's hash names it.
  const auto type = services::media_file_type(*bytes);
  if (!type || type->kind != "image") return none;
  // For a mime of image/png the text starts "data:image/png;base64," and the encoded file follows.
  return Json("data:" + std::string(type->mime) + ";base64," + crypto::base64_encode(*bytes));
}

boost::asio::awaitable<CommandResult> get_account_photo(Call& call) {
  auto accounts = call.state<AccountsService>(kAccountsKey);
  if (!accounts) co_return accounts.error();
  auto id = call.arg<std::string>("accountId");
  if (!id) co_return id.error();
  auto account = (*accounts)->get_account(*id);
  if (!account) co_return account.error();
  if (!*account) co_return Json(nullptr);
  // Reading a file of up to 10 MiB is file work: off the command threads
  // where the media service runs its own.
  auto job = [service = *accounts, info = std::move(**account)] { return account_photo(*service, info); };
  // The job owns its own service pointer and account record, so it borrows nothing from this
  // coroutine while it runs elsewhere. Without a media service it is run right here, on the
  // calling thread.
  auto media = call.state<services::MediaService>("mediaService");
  if (!media) co_return job();
  co_return co_await services::run_file_work(**media, std::move(job));
}

}  // namespace

// Plain functions go through as_task to fit the asynchronous table; get_account_photo is a
// coroutine already and is added as it is.
void register_accounts_commands(ipc::CommandTable& table) {
  table.add_async("list_accounts", ErrorForm::Object, as_task<list_accounts>);
  table.add_async("get_account", ErrorForm::Object, as_task<get_account>);
  table.add_async("get_active_account", ErrorForm::Object, as_task<get_active_account>);
  table.add_async("has_accounts", ErrorForm::Object, as_task<has_accounts>);
  table.add_async("set_active_account", ErrorForm::Object, as_task<set_active_account>);
  table.add_async("remove_account", ErrorForm::Object, as_task<remove_account>);
  table.add_async("update_account_metadata", ErrorForm::Object, as_task<update_account_metadata>);
  table.add_async("get_account_photo", ErrorForm::Object, get_account_photo);
}

}  // namespace ostrel::commands
