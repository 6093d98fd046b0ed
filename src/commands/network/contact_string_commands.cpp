/*
 * Turns the running node's addresses and the local identity into something another user can be
 * given, and turns such a contact string back into a contact. Both sharing commands read the
 * network statistics first and so fail while the network is stopped, whereas adding a contact
 * works without a network and merely skips the dial. Adding runs in a fixed order: decode and
 * check, store the contact, grant permissions, dial. The loopback test keeps addresses that only
 * work on this machine out of the shared list.
 */
#include "src/commands/network/contact_string_commands.h"

#include <algorithm>
#include <array>

#include "src/commands/network/network_commands.h"
#include "src/logging/log.h"
#include "src/records/contact_bundle.h"
#include "src/services/contacts_service.h"
#include "src/services/identity_service.h"
#include "src/services/permissions_service.h"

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

constexpr std::string_view kLog = kNetworkCommandsLog;
// The 16 bytes of ::1 in network order: fifteen zeros and a one.
constexpr std::array<std::uint8_t, 16> kIp6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The address followed by "/p2p/<peer id>" unless it already names one.
std::string with_peer_id(const std::string& address, const std::string& peer_id) {
  // An id at any position counts, whichever peer it names. Otherwise address A and peer id P give
  // A/p2p/P.
  if (address.find("/p2p/") != std::string::npos) return address;
  return address + "/p2p/" + peer_id;
}

// The statistics of the running network service.
asio::awaitable<Result<p2p::NetworkStats>> network_stats(NetworkState& state) {
  auto handle = state.get_network_handle();
  if (!handle) co_return handle.error();
  co_return co_await handle->get_stats();
}

// Prefers the external addresses and falls back to the relay addresses when none of them is kept.
// A failed identity lookup and a missing identity give the same error here.
asio::awaitable<CommandResult> get_shareable_addresses(Call& call) {
  auto state = call.state<NetworkState>("network");
  if (!state) co_return state.error();
  auto identity = call.state<services::IdentityService>("identityService");
  if (!identity) co_return identity.error();
  // The reference stays good while this coroutine is suspended, because state holds a shared_ptr
  // to the object in the coroutine's frame.
  auto stats = co_await network_stats(**state);
  if (!stats) co_return stats.error();
  auto info = (*identity)->get_identity_info();
  if (!info || !*info) co_return AppError::identity_not_found("Identity not found");

  Json kept = Json::array();
  for (const auto& text : stats->external_addresses) {
    // Text that does not parse is dropped without an error. The order of the test matters: address
    // may be dereferenced only once it is known to hold a value.
    auto address = netstack::Multiaddr::from_string(text);
    if (!address || is_loopback_address(*address)) continue;
    kept.push_back(with_peer_id(text, (*info)->peer_id));
  }
  // With one loopback and one other external address, the answer is that other one alone. With
  // loopback addresses only, it is the relay list as it stands, which may be an empty array; that
  // is not an error here.
  if (!kept.empty()) co_return kept;
  co_return Json(stats->relay_addresses);
}

// Packs one address and the identity's public details into a single text, the form that
// add_contact_from_string reads.
asio::awaitable<CommandResult> get_shareable_contact_string(Call& call) {
  auto state = call.state<NetworkState>("network");
  if (!state) co_return state.error();
  auto identity = call.state<services::IdentityService>("identityService");
  if (!identity) co_return identity.error();
  auto stats = co_await network_stats(**state);
  if (!stats) co_return stats.error();
  auto info = (*identity)->get_identity_info();
  if (!info) co_return info.error();
  if (!*info) co_return AppError::identity_not_found("Identity not found");

  // The bundle carries a single address, so the first of a list is taken. Relay addresses come
  // first here, the reverse of get_shareable_addresses, and go in without with_peer_id. Having
  // neither kind is an error, since the string would offer nothing to dial.
  std::string address;
  if (!stats->relay_addresses.empty()) {
    address = stats->relay_addresses.front();
  } else if (!stats->external_addresses.empty()) {
    address = with_peer_id(stats->external_addresses.front(), (*info)->peer_id);
  } else {
    co_return AppError::network("No shareable address available. Please connect to a relay first.");
  }
  auto text = records::encode_contact_string(records::ContactBundle{
      .multiaddr = std::move(address),
      .display_name = (*info)->display_name,
      .public_key = (*info)->public_key,
      .x25519_public = (*info)->x25519_public,
      .bio = (*info)->bio,
      .avatar_hash = (*info)->avatar_hash,
  });
  if (!text) co_return text.error();
  co_return Json(*text);
}

// Answers the new contact's peer id. The services are all looked up before the string is decoded,
// so a missing one fails the command with nothing changed.
asio::awaitable<CommandResult> add_contact_from_string(Call& call) {
  auto state = call.state<NetworkState>("network");
  if (!state) co_return state.error();
  auto contacts = call.state<services::ContactsService>("contactsService");
  if (!contacts) co_return contacts.error();
  auto permissions = call.state<services::PermissionsService>("permissionsService");
  if (!permissions) co_return permissions.error();
  auto identity = call.state<services::IdentityService>("identityService");
  if (!identity) co_return identity.error();
  auto contact_string = call.arg<std::string>("contactString");
  if (!contact_string) co_return contact_string.error();

  // Everything is checked before anything is written.
  auto bundle = records::decode_contact_string(*contact_string);
  if (!bundle) co_return bundle.error();
  auto public_key = records::decode_key_text(bundle->public_key);
  if (!public_key) co_return AppError::validation("Invalid public key: " + public_key.error().text());
  auto x25519_public = records::decode_key_text(bundle->x25519_public);
  if (!x25519_public) co_return AppError::validation("Invalid x25519 key: " + x25519_public.error().text());
  // The peer id is taken from the address, so an address without one cannot become a contact. The
  // id and both decoded keys are then checked together, before any of them is stored.
  auto peer_id = records::peer_id_after_last_p2p(bundle->multiaddr);
  if (!peer_id) co_return AppError::validation("No peer ID in multiaddr");
  if (auto keys = services::check_contact_keys(*peer_id, *public_key, *x25519_public); !keys) {
    co_return keys.error();
  }
  // Needed only for the dial at the end, but parsed now: a bad address must fail while no contact
  // has been written.
  auto address = parse_multiaddr_arg(bundle->multiaddr);
  if (!address) co_return address.error();
  // The grants are signed: a locked identity would leave a contact without them.
  if (!(*identity)->is_unlocked()) co_return AppError::identity_locked("Identity is locked");

  // The id returned here serves only as a success test; callers get the peer id instead.
  auto id = (*contacts)->add_contact(*peer_id, *public_key, *x25519_public, bundle->display_name,
                                     bundle->avatar_hash, bundle->bio);
  if (!id) co_return id.error();
  // The grants' outcomes are not reported: the contact stands either way.
  (void)(*permissions)->grant_permission(*peer_id, services::Capability::WallRead, std::nullopt);
  (void)(*permissions)->grant_permission(*peer_id, services::Capability::Chat, std::nullopt);

  // A stopped network means added, not dialled.
  auto handle = (*state)->get_network_handle();
  // Still a success: the contact and its grants do not depend on the network.
  if (!handle) {
    OSTREL_INFO(kLog, "Added contact {} ({}) from shareable string; network stopped, not dialled",
                bundle->display_name, *peer_id);
    co_return Json(*peer_id);
  }
  // The outcome of the dial is dropped, because an unreachable peer does not undo the stored
  // contact. The answer is the same either way.
  auto dialled = co_await handle->add_bootstrap_node(std::move(*address));
  (void)dialled;
  OSTREL_INFO(kLog, "Added contact {} ({}) from shareable string", bundle->display_name, *peer_id);
  co_return Json(*peer_id);
}

}  // namespace

// One matching component is enough, wherever it stands in the address.
bool is_loopback_address(const netstack::Multiaddr& address) {
  return std::any_of(address.components().begin(), address.components().end(), [](const auto& c) {
    // The length is tested before the first byte is read. Only that byte decides, so 127, 8, 0, 1
    // matches as well as 127, 0, 0, 1.
    if (c.proto() == netstack::Proto::ip4) return c.value.size() == 4 && c.value[0] == 127;
    if (c.proto() == netstack::Proto::ip6) {
      // This form of std::equal reads as many bytes from kIp6Loopback as the value has, so the
      // size test must come first to stay inside the array.
      return c.value.size() == 16 && std::equal(c.value.begin(), c.value.end(), kIp6Loopback.begin());
    }
    return false;
  });
}

// All three handlers are coroutines already, so none needs a wrapper.
void register_contact_string_commands(ipc::CommandTable& table) {
  table.add_async("get_shareable_addresses", ErrorForm::Object, get_shareable_addresses);
  table.add_async("get_shareable_contact_string", ErrorForm::Object, get_shareable_contact_string);
  table.add_async("add_contact_from_string", ErrorForm::Object, add_contact_from_string);
}

}  // namespace ostrel::commands
