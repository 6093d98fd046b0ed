// The identity exchange on "/ostrel/identity/1.0.0": the signed request we
// send for RequestIdentity, the answer to a peer's verified request, and the
// checks a response passes before its peer becomes a contact that may chat.
#include <chrono>

#include "src/crypto/base64.h"
#include "src/logging/log.h"
#include "src/p2p/checks_pool.h"
#include "src/p2p/identity_exchange_checks.h"
#include "src/p2p/network.h"
#include "src/services/contacts_service.h"
#include "src/services/identity_service.h"
#include "src/services/media_service.h"
#include "src/services/permissions_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::p2p {
namespace {

constexpr std::string_view kLog = kNetworkLogTarget;
namespace rr = netstack::request_response;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::span<const std::uint8_t> text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct StoredIdentity {
  bool known = false;
  bool photo_changed = false;
};

// Our signed identity request.
Result<std::vector<std::uint8_t>> identity_request_bytes(services::IdentityService* identity_service) {
  if (!identity_service) return AppError::identity_not_found("No identity");
  auto info = identity_service->get_identity_info();
  if (!info) return info.error();
  if (!*info) return AppError::identity_not_found("No identity");
  records::IdentityRequest request{.requester_peer_id = (*info)->peer_id, .timestamp = now_seconds(), .signature = {}};
  auto signature =
      identity_service->sign(text_bytes(records::identity_request_text(request.requester_peer_id, request.timestamp)));
  if (!signature) return signature.error();
  request.signature = std::move(*signature);
  std::vector<std::uint8_t> out;
  records::encode_identity_request(request, out);
  return out;
}

// Our signed answer to a verified request; empty when there is none.
std::optional<std::vector<std::uint8_t>> identity_response_bytes(services::IdentityService* identity_service,
                                                                 const std::string& local_peer_id) {
  if (!identity_service) {
    OSTREL_WARN(kLog, "No identity configured, cannot respond to identity request");
    return std::nullopt;
  }
  auto info = identity_service->get_identity_info();
  if (!info) {
    OSTREL_WARN(kLog, "Failed to get identity info: {}", info.error().display());
    return std::nullopt;
  }
  if (!*info) {
    OSTREL_WARN(kLog, "No identity configured, cannot respond to identity request");
    return std::nullopt;
  }
  records::IdentityExchangeResponse response;
  response.peer_id = local_peer_id;
  response.display_name = (*info)->display_name;
  response.avatar_hash = (*info)->avatar_hash;
  response.bio = (*info)->bio;
  response.timestamp = now_seconds();
  auto signature = identity_service->sign(
      text_bytes(records::identity_response_text(response.peer_id, response.display_name, response.timestamp)));
  if (!signature) {
    OSTREL_WARN(kLog, "Failed to sign identity response: {}", signature.error().display());
    return std::nullopt;
  }
  response.signature = std::move(*signature);
  auto public_key = crypto::base64_decode((*info)->public_key);
  if (!public_key) {
    OSTREL_WARN(kLog, "Failed to decode public key: {}", "invalid Base64");
    return std::nullopt;
  }
  auto x25519_public = crypto::base64_decode((*info)->x25519_public);
  if (!x25519_public) {
    OSTREL_WARN(kLog, "Failed to decode x25519 public key: {}", "invalid Base64");
    return std::nullopt;
  }
  response.public_key = std::move(*public_key);
  response.x25519_public = std::move(*x25519_public);
  std::vector<std::uint8_t> out;
  records::encode_identity_response(response, out);
  return out;
}

// A verified response stored as a contact: a contact not known before is
// granted chat; a known one only has its profile refreshed, so that a chat
// revoked stays revoked however often it reconnects.
std::optional<StoredIdentity> store_identity_response(services::ContactsService& contacts,
                                                      services::PermissionsService* permissions,
                                                      const records::IdentityExchangeResponse& r) {
  auto before = contacts.get_contact(r.peer_id);
  if (!before) {
    OSTREL_WARN(kLog, "Failed to read contact {}: {}", r.peer_id, before.error().display());
    return std::nullopt;
  }
  const bool known = before->has_value();
  auto id =
      contacts.add_contact(r.peer_id, r.public_key, r.x25519_public, r.display_name, r.avatar_hash, r.bio);
  if (!id) {
    OSTREL_WARN(kLog, "Failed to add contact: {}", id.error().display());
    return std::nullopt;
  }
  OSTREL_INFO(kLog, "Added contact {} with ID {}", clip_peer_text(r.display_name), *id);

  if (permissions && !known) {
    // A blocked contact is never granted chat again by answering a request.
    auto blocked = contacts.is_blocked(r.peer_id);
    if (!blocked) {
      OSTREL_WARN(kLog, "Failed to grant chat permission: {}", blocked.error().display());
    } else if (*blocked) {
      OSTREL_INFO(kLog, "Not granting chat permission to blocked contact {}", r.peer_id);
    } else if (auto grant = permissions->grant_permission(r.peer_id, services::Capability::Chat, std::nullopt);
               grant) {
      OSTREL_INFO(kLog, "Granted chat permission to {}", r.peer_id);
    } else {
      OSTREL_WARN(kLog, "Failed to grant chat permission: {}", grant.error().display());
    }
  }
  const bool photo_changed = r.avatar_hash && services::is_lowercase_media_hash(*r.avatar_hash) &&
                             (!known || (*before)->avatar_hash != r.avatar_hash);
  return StoredIdentity{known, photo_changed};
}

}  // namespace

Result<std::vector<std::uint8_t>> NetworkService::create_identity_request() {
  return identity_request_bytes(identity_service_.get());
}

void NetworkService::refresh_contact_identity(const PeerId& peer) {
  if (!contacts_service_) return;
  swarm_->swarm().spawn(ask_contact_identity(peer), "identity refresh");
}

awaitable<void> NetworkService::ask_contact_identity(PeerId peer) {
  // The store and the signature are read beside the loop.
  auto build = [contacts = contacts_service_, identity = identity_service_,
                &peer]() -> Result<std::optional<std::vector<std::uint8_t>>> {
    auto contact = contacts->get_contact(peer.to_base58());
    if (!contact) return contact.error();
    if (!*contact || (*contact)->is_blocked) return std::nullopt;
    auto request = identity_request_bytes(identity.get());
    if (!request) return request.error();
    return std::move(*request);
  };
  auto request = co_await run_checks(std::move(build));
  if (!request) {
    OSTREL_DEBUG(kLog, "No identity request for {}: {}", peer.to_base58(), request.error().display());
    co_return;
  }
  if (*request) swarm_->behaviour().identity.send_request(peer, std::move(**request));
}

awaitable<void> NetworkService::handle_identity_event(netstack::request_response::Event event) {
  // Failures and sent notices are dropped; a request that is not answered
  // shows up at the requester as a failed exchange.
  if (auto* r = std::get_if<rr::RequestReceived>(&event)) {
    // Any connected peer can send requests: their lines stay at DEBUG.
    OSTREL_DEBUG(kLog, "Received identity request from {}", r->peer.to_base58());
    co_await answer_identity_request(r->peer, r->request, std::move(r->channel));
  } else if (auto* r = std::get_if<rr::ResponseReceived>(&event)) {
    OSTREL_INFO(kLog, "Received identity response from {}", r->peer.to_base58());
    co_await handle_identity_response(r->peer, r->response);
  }
}

awaitable<void> NetworkService::answer_identity_request(PeerId peer, netstack::Bytes bytes,
                                                        netstack::request_response::ResponseChannel channel) {
  auto request = records::decode_identity_request(bytes);
  if (!request) {
    OSTREL_DEBUG(kLog, "Undecodable identity request from {}: {}", peer.to_base58(), request.error().message);
    co_return;
  }
  // The signature check, the store read and our signature run beside the loop.
  auto build = [identity = identity_service_, local = swarm_->local_peer_id().to_base58(), &peer,
                &request]() -> std::optional<std::vector<std::uint8_t>> {
    if (auto why = identity_request_refusal(peer, *request)) {
      OSTREL_DEBUG(kLog, "Identity request from {} not answered: {}", peer.to_base58(), *why);
      return std::nullopt;
    }
    return identity_response_bytes(identity.get(), local);
  };
  auto out = co_await run_checks(std::move(build));
  if (!out) co_return;
  if (auto sent = swarm_->behaviour().identity.send_response(std::move(channel), std::move(*out)); !sent) {
    OSTREL_WARN(kLog, "Failed to send identity response to {}", peer.to_base58());
  }
}

awaitable<void> NetworkService::handle_identity_response(const PeerId& peer, const netstack::Bytes& bytes) {
  const std::string sender = peer.to_base58();
  auto decoded = records::decode_identity_response(bytes);
  if (!decoded) {
    OSTREL_WARN(kLog, "Failed to decode identity response from {}: {}", sender, decoded.error().message);
    co_return;
  }
  const records::IdentityExchangeResponse& r = *decoded;
  OSTREL_INFO(kLog, "Got identity from {}: {:.64} ({:.64})", sender, r.display_name, r.peer_id);
  if (!contacts_service_) {
    OSTREL_WARN(kLog, "No contacts service configured, cannot store identity");
    co_return;
  }
  if (auto why = identity_response_refusal(peer, r)) {
    OSTREL_WARN(kLog, "{}", *why);
    co_return;
  }
  OSTREL_INFO(kLog, "Identity response from {} passed all verification: peer ID binding and signature", sender);
  // The store writes run beside the loop.
  auto store = [contacts = contacts_service_, permissions = permissions_service_, &r] {
    return store_identity_response(*contacts, permissions.get(), r);
  };
  auto stored = co_await run_checks(std::move(store));
  if (!stored) co_return;
  // A new profile photo is fetched from the contact like any missing media.
  if (stored->photo_changed) fetch_message_attachments(peer, {*r.avatar_hash});
  NetworkEvent added = events::ContactAdded{r.peer_id, r.display_name, stored->known};
  co_await send_event(std::move(added));
}

}  // namespace ostrel::p2p
