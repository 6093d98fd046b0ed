/*
 * Builds the signed records that set up and end a call, and checks those received from a peer.
 * Outgoing methods read the local peer id, fill a record, sign its encoded form and return it to
 * the caller. Incoming ones rebuild the same encoded form and verify it with the key of the
 * contact named as signer; offers and answers must also name the local peer in the right role. The
 * methods here track no calls, so tying a call id to a running call is up to their caller.
 */
#include "src/services/calling_service.h"

#include "src/crypto/uuid.h"
#include "src/db/repositories/identity_repo.h"
#include "src/records/signed_record.h"
#include "src/services/contacts_service.h"
#include "src/services/identity_service.h"
#include "src/services/permissions_service.h"

namespace ostrel::services {
namespace {

// Signing and verifying both go through these overloads, so the two sides encode the same fields.
// A field added to one of them changes the bytes, and peers without the change would no longer
// accept the signature.
records::CallOfferSignable signable_of(const CallOffer& o) {
  return {o.call_id, o.caller_peer_id, o.callee_peer_id, o.sdp, o.timestamp};
}
records::CallHangupSignable signable_of(const CallHangup& h) {
  return {h.call_id, h.sender_peer_id, h.reason, h.timestamp};
}
records::IceCandidateSignable signable_of(const IceCandidate& c) {
  return {c.call_id, c.sender_peer_id, c.candidate, c.sdp_mid, c.sdp_mline_index, c.timestamp};
}

template <class T>
std::vector<std::uint8_t> bytes_of(const T& signable) {
  return records::encode_signable(signable).value();
}

}  // namespace

CallingService::CallingService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity,
                               std::shared_ptr<ContactsService> contacts,
                               std::shared_ptr<PermissionsService> permissions)
    : db_(std::move(db)),
      identity_(std::move(identity)),
      contacts_(std::move(contacts)),
      permissions_(std::move(permissions)) {}

Result<std::string> CallingService::local_peer_id() {
  auto row = db::get_local_identity(*db_);
  if (!row) return row.error();
  // A failed query and a missing identity are separate errors: the first is passed on as it is,
  // the second becomes the identity error.
  if (!*row) return AppError::identity_not_found("No identity");
  return std::move((*row)->peer_id);
}

// Used for calling a peer and for accepting its offer, so one capability test governs both
// directions.
Result<bool> CallingService::granted_call(std::string_view peer) {
  return permissions_->peer_has_capability(peer, Capability::Call);
}

Result<std::vector<std::uint8_t>> CallingService::sign(std::span<const std::uint8_t> bytes) {
  auto keys = identity_->get_keys();
  if (!keys) return keys.error();
  auto signature = records::sign_bytes(keys->signing_key(), bytes);
  // Wipes this copy of the keys as soon as the signature exists, before returning to the caller.
  keys->wipe();
  return signature;
}

Result<void> CallingService::verify_signer(std::string_view signer, std::string_view not_in_contacts,
                                           std::span<const std::uint8_t> bytes,
                                           std::span<const std::uint8_t> signature,
                                           std::string_view bad_signature) {
  // A blocked contact's records are refused like a stranger's.
  auto key = contacts_->contact_verifying_key(signer, not_in_contacts);
  if (!key) return key.error();
  auto valid = records::verify_bytes(*key, bytes, signature);
  // An error means that the check could not be carried out; false means that it ran and the
  // signature did not match. Only the second gets the caller's bad_signature text.
  if (!valid) return valid.error();
  if (!*valid) return AppError::crypto(std::string(bad_signature));
  return {};
}

Result<CallOffer> CallingService::start_call(std::string_view callee_peer_id, std::string_view sdp) {
  auto local = local_peer_id();
  if (!local) return local.error();
  auto granted = granted_call(callee_peer_id);
  if (!granted) return granted.error();
  // Refused before signing, so a call without permission never fetches the keys.
  if (!*granted) return AppError::permission_denied("No call permission with this peer");
  CallOffer offer{crypto::uuid_v4(), *local, std::string(callee_peer_id), std::string(sdp), db::unix_now(), {}};
  auto signature = sign(bytes_of(signable_of(offer)));
  if (!signature) return signature.error();
  offer.signature = std::move(*signature);
  return offer;
}

Result<CallOffer> CallingService::answer_call(std::string_view call_id, std::string_view caller_peer_id,
                                              std::string_view sdp) {
  auto local = local_peer_id();
  if (!local) return local.error();
  // The roles stay those of the offer. If A calls B, both offer and answer name A as caller and B
  // as callee, but the answer is signed by B. Swapping them would make process_answer on A's side
  // refuse it.
  CallOffer answer{std::string(call_id), std::string(caller_peer_id), *local, std::string(sdp), db::unix_now(), {}};
  auto signature = sign(bytes_of(signable_of(answer)));
  if (!signature) return signature.error();
  answer.signature = std::move(*signature);
  return answer;
}

// No call permission is asked for, so a call can still be ended after the grant is gone.
Result<CallHangup> CallingService::hangup_call(std::string_view call_id, std::string_view reason) {
  auto local = local_peer_id();
  if (!local) return local.error();
  CallHangup hangup{std::string(call_id), *local, std::string(reason), db::unix_now(), {}};
  auto signature = sign(bytes_of(signable_of(hangup)));
  if (!signature) return signature.error();
  hangup.signature = std::move(*signature);
  return hangup;
}

Result<IceCandidate> CallingService::send_ice_candidate(std::string_view call_id, std::string_view candidate,
                                                        const std::optional<std::string>& sdp_mid,
                                                        std::optional<std::uint32_t> sdp_mline_index) {
  auto local = local_peer_id();
  if (!local) return local.error();
  // An absent sdp_mid or sdp_mline_index stays absent in the signed record too, so the receiver
  // must keep it absent for the signature to hold.
  IceCandidate ice{std::string(call_id), *local, std::string(candidate), sdp_mid, sdp_mline_index,
                   db::unix_now(), {}};
  auto signature = sign(bytes_of(signable_of(ice)));
  if (!signature) return signature.error();
  ice.signature = std::move(*signature);
  return ice;
}

Result<void> CallingService::process_offer(const CallOffer& offer) {
  auto local = local_peer_id();
  if (!local) return local.error();
  if (offer.callee_peer_id != *local) return AppError::validation("Offer not for us");
  // Until the signature holds, caller_peer_id is only a claim, so this comes before the permission
  // lookup that relies on it.
  if (auto ok = verify_signer(offer.caller_peer_id, "Caller not in contacts", bytes_of(signable_of(offer)),
                              offer.signature, "Invalid offer signature");
      !ok) {
    return ok.error();
  }
  // Grants stay on the device that issued them: the caller is accepted when
  // the local identity granted it "call".
  auto granted = granted_call(offer.caller_peer_id);
  if (!granted) return granted.error();
  if (!*granted) return AppError::permission_denied("Caller doesn't have call permission");
  return {};
}

Result<void> CallingService::process_answer(const CallOffer& answer) {
  auto local = local_peer_id();
  if (!local) return local.error();
  // The local peer placed the call, so it must be the caller here, and the callee is the one whose
  // signature is checked. Permission was already tested in start_call.
  if (answer.caller_peer_id != *local) return AppError::validation("Answer not for our call");
  return verify_signer(answer.callee_peer_id, "Callee not in contacts", bytes_of(signable_of(answer)),
                       answer.signature, "Invalid answer signature");
}

// The record names no recipient, so the local identity is not read. Success tells who signed the
// hangup; call_id is not compared with any call here.
Result<void> CallingService::process_hangup(const CallHangup& hangup) {
  return verify_signer(hangup.sender_peer_id, "Sender not in contacts", bytes_of(signable_of(hangup)),
                       hangup.signature, "Invalid hangup signature");
}

Result<void> CallingService::process_ice_candidate(const IceCandidate& candidate) {
  // The signature also covers sdp_mid and sdp_mline_index, so a candidate moved to another media
  // line fails the check.
  return verify_signer(candidate.sender_peer_id, "Sender not in contacts", bytes_of(signable_of(candidate)),
                       candidate.signature, "Invalid ICE candidate signature");
}

}  // namespace ostrel::services
