// The call-signalling service: builds and signs the local identity's call
// records (offer, answer, ICE candidate, hang-up) and verifies the records a
// peer sent. It carries nothing over the network, keeps no call state and
// writes nothing: the caller delivers the records by its own means.
//
// A call offer is accepted only from a contact (not blocked) whom the local
// identity has granted "call"; answers, candidates and hang-ups only from
// contacts that are not blocked.
//
// Thread safety: every member may be called from any thread at once; the
// service holds no lock and no state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_error.h"
#include "src/db/connection.h"

namespace ostrel::services {

class IdentityService;
class ContactsService;
class PermissionsService;

// An offer (sender: the caller) or an answer (sender: the callee).
struct CallOffer {
  std::string call_id;
  std::string caller_peer_id;
  std::string callee_peer_id;
  std::string sdp;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;  // over CallOfferSignable
};

struct CallHangup {
  std::string call_id;
  std::string sender_peer_id;
  std::string reason;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;  // over CallHangupSignable
};

struct IceCandidate {
  std::string call_id;
  std::string sender_peer_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_mline_index;
  std::int64_t timestamp = 0;
  std::vector<std::uint8_t> signature;  // over IceCandidateSignable
};

class CallingService {
 public:
  CallingService(std::shared_ptr<db::Database> db, std::shared_ptr<IdentityService> identity,
                 std::shared_ptr<ContactsService> contacts, std::shared_ptr<PermissionsService> permissions);
  CallingService(const CallingService&) = delete;
  CallingService& operator=(const CallingService&) = delete;

  // Building: IdentityNotFound "No identity" (a store error unchanged);
  // start_call also PermissionDenied "No call permission with this peer"
  // unless the local identity granted the callee "call"; IdentityLocked.
  Result<CallOffer> start_call(std::string_view callee_peer_id, std::string_view sdp);
  Result<CallOffer> answer_call(std::string_view call_id, std::string_view caller_peer_id, std::string_view sdp);
  Result<CallHangup> hangup_call(std::string_view call_id, std::string_view reason);
  Result<IceCandidate> send_ice_candidate(std::string_view call_id, std::string_view candidate,
                                          const std::optional<std::string>& sdp_mid,
                                          std::optional<std::uint32_t> sdp_mline_index);

  // Verifying: the signer must be a contact that is not blocked (NotFound
  // "Caller not in contacts", "Callee not in contacts", "Sender not in
  // contacts"), its key 32 bytes and valid (Crypto "Invalid public key
  // length" / "Invalid public key: {}"), the signature 64 bytes (Crypto
  // "Invalid signature format: {}") and valid (Crypto "Invalid offer
  // signature" and so on). An offer must be addressed to us (Validation
  // "Offer not for us") from a caller we granted "call" (PermissionDenied
  // "Caller doesn't have call permission"); an answer must answer our call
  // (Validation "Answer not for our call").
  Result<void> process_offer(const CallOffer& offer);
  Result<void> process_answer(const CallOffer& answer);
  Result<void> process_hangup(const CallHangup& hangup);
  Result<void> process_ice_candidate(const IceCandidate& candidate);

 private:
  Result<std::string> local_peer_id();
  // Whether the local identity granted `peer` "call".
  Result<bool> granted_call(std::string_view peer);
  // Steps (a) to (d): the signer's contact key verifies `signature` over `bytes`.
  Result<void> verify_signer(std::string_view signer, std::string_view not_in_contacts,
                             std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> signature,
                             std::string_view bad_signature);
  Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> bytes);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<IdentityService> identity_;
  std::shared_ptr<ContactsService> contacts_;
  std::shared_ptr<PermissionsService> permissions_;
};

}  // namespace ostrel::services
