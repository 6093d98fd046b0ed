// The signable layouts: for each kind of signed record, exactly the fields the
// signature covers, in the order their keys are written (see signed_record.h
// for the canonical encoding). A signable never holds its own signature.
//
// Keys differ between similar types on purpose (WallPostDeleteSignable puts
// author_peer_id before post_id, BoardPostDeleteSignable the reverse): each
// write_signable is the one source of truth for its layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/codec/cbor_reader.h"
#include "src/codec/cbor_writer.h"

namespace ostrel::records {

// No message or post id is longer: a record naming a longer one is refused
// when it is decoded.
inline constexpr std::size_t kMaxRecordIdBytes = 128;

// Per author peer id, the highest Lamport clock held. Written with its keys in
// ascending bytewise order, so signer and verifier agree on maps of any size.
using CursorMap = std::map<std::string, std::uint64_t>;

// ---- posts and likes ----

struct PostSignable {  // 8 fields
  std::string post_id;
  std::string author_peer_id;
  std::string content_type;
  std::optional<std::string> content_text;
  std::vector<std::string> media_hashes;  // signed empty at creation; verified empty
  std::string visibility;                 // "public" or "contacts"
  std::uint64_t lamport_clock = 0;
  std::int64_t created_at = 0;
};

struct PostUpdateSignable {  // 5 fields
  std::string post_id;
  std::string author_peer_id;
  std::optional<std::string> content_text;
  std::uint64_t lamport_clock = 0;
  std::int64_t updated_at = 0;
};

struct PostDeleteSignable {  // 4 fields
  std::string post_id;
  std::string author_peer_id;
  std::uint64_t lamport_clock = 0;
  std::int64_t deleted_at = 0;
};

struct LikeSignable {  // 4 fields
  std::string post_id;
  std::string liker_peer_id;
  std::string reaction_type;  // "like"
  std::int64_t timestamp = 0;
};

// ---- direct messages and call signalling ----

struct DirectMessageSignable {  // 10 fields
  std::string message_id;
  std::string conversation_id;
  std::string sender_peer_id;
  std::string recipient_peer_id;
  std::vector<std::uint8_t> content_encrypted;
  std::string content_type;
  std::optional<std::string> reply_to;
  std::uint64_t nonce_counter = 0;
  std::uint64_t lamport_clock = 0;
  std::int64_t timestamp = 0;
};

struct MessageAckSignable {  // 5 fields; the wire's peer_id is ack_sender_peer_id here
  std::string message_id;
  std::string conversation_id;
  std::string ack_sender_peer_id;
  std::string status;  // "delivered" or "read"
  std::int64_t timestamp = 0;
};

struct CallOfferSignable {  // 5 fields; also the answer
  std::string call_id;
  std::string caller_peer_id;
  std::string callee_peer_id;
  std::string sdp;
  std::int64_t timestamp = 0;
};

struct CallHangupSignable {  // 4 fields
  std::string call_id;
  std::string sender_peer_id;
  std::string reason;
  std::int64_t timestamp = 0;
};

struct IceCandidateSignable {  // 6 fields
  std::string call_id;
  std::string sender_peer_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_mline_index;
  std::int64_t timestamp = 0;
};

// ---- capability grants ----

struct PermissionGrantSignable {  // 8 fields
  std::string grant_id;
  std::string issuer_peer_id;
  std::string subject_peer_id;
  std::string capability;  // "chat", "wall_read" or "call"
  std::optional<nlohmann::json> scope;
  std::uint64_t lamport_clock = 0;
  std::int64_t issued_at = 0;
  std::optional<std::int64_t> expires_at;
};

struct PermissionRevokeSignable {  // 4 fields
  std::string grant_id;
  std::string issuer_peer_id;
  std::uint64_t lamport_clock = 0;
  std::int64_t revoked_at = 0;
};

// ---- content synchronisation ----

struct ManifestRequestSignable {  // 4 fields
  std::string requester_peer_id;
  CursorMap cursor;
  std::uint32_t limit = 0;
  std::int64_t timestamp = 0;
};

struct DeletionsRequestSignable {  // 3 fields
  std::string requester_peer_id;
  std::uint64_t since_clock = 0;
  std::int64_t timestamp = 0;
};

// One post of a manifest, with the same layout as the manifest entry on the wire.
struct PostSummaryProto {  // 7 fields
  std::string post_id;
  std::string author_peer_id;
  std::uint64_t lamport_clock = 0;
  std::string content_type;
  bool has_media = false;
  std::vector<std::string> media_hashes;
  std::int64_t created_at = 0;

  friend bool operator==(const PostSummaryProto&, const PostSummaryProto&) = default;
};

struct ManifestResponseSignable {  // 5 fields
  std::string responder_peer_id;
  std::vector<PostSummaryProto> posts;
  bool has_more = false;
  CursorMap next_cursor;
  std::int64_t timestamp = 0;
};

// ---- media ----

struct MediaFetchSignable {  // 3 fields
  std::string media_hash;
  std::string requester_peer_id;
  std::int64_t timestamp = 0;
};

// ---- boards on relays ----

struct ListBoardsSignable {  // 2 fields
  std::string requester_peer_id;
  std::int64_t timestamp = 0;
};

struct GetBoardPostsSignable {  // 3 fields
  std::string requester_peer_id;
  std::string board_id;
  std::int64_t timestamp = 0;
};

struct BoardPostSignable {  // 7 fields
  std::string post_id;
  std::string board_id;
  std::string author_peer_id;
  std::string content_type;  // "text"
  std::optional<std::string> content_text;
  std::uint64_t lamport_clock = 0;
  std::int64_t created_at = 0;
};

struct BoardPostDeleteSignable {  // 3 fields
  std::string post_id;
  std::string author_peer_id;
  std::int64_t timestamp = 0;
};

struct RegisterPeerSignable {  // 3 fields
  std::string peer_id;
  std::string display_name;
  std::int64_t timestamp = 0;
};

// ---- the wall kept on a relay ----

struct GetWallPostsSignable {  // 5 fields
  std::string requester_peer_id;
  std::string author_peer_id;
  std::int64_t since_lamport_clock = 0;  // signed, 0 when the caller gives none
  std::uint32_t limit = 0;
  std::int64_t timestamp = 0;
};

struct WallPostSubmissionSignable {  // 9 fields
  std::string author_peer_id;
  std::string post_id;
  std::string content_type;
  std::optional<std::string> content_text;
  std::string visibility;
  std::int64_t lamport_clock = 0;  // signed here
  std::int64_t created_at = 0;
  std::vector<std::uint8_t> signature;  // the post's own 64-byte signature
  std::int64_t timestamp = 0;
};

struct WallPostDeleteSignable {  // 3 fields
  std::string author_peer_id;
  std::string post_id;
  std::int64_t timestamp = 0;
};

// The canonical map of each layout.
void write_signable(codec::CborWriter& w, const PostSignable& r);
void write_signable(codec::CborWriter& w, const PostUpdateSignable& r);
void write_signable(codec::CborWriter& w, const PostDeleteSignable& r);
void write_signable(codec::CborWriter& w, const LikeSignable& r);
void write_signable(codec::CborWriter& w, const DirectMessageSignable& r);
void write_signable(codec::CborWriter& w, const MessageAckSignable& r);
void write_signable(codec::CborWriter& w, const CallOfferSignable& r);
void write_signable(codec::CborWriter& w, const CallHangupSignable& r);
void write_signable(codec::CborWriter& w, const IceCandidateSignable& r);
void write_signable(codec::CborWriter& w, const PermissionGrantSignable& r);
void write_signable(codec::CborWriter& w, const PermissionRevokeSignable& r);
void write_signable(codec::CborWriter& w, const ManifestRequestSignable& r);
void write_signable(codec::CborWriter& w, const DeletionsRequestSignable& r);
void write_signable(codec::CborWriter& w, const PostSummaryProto& r);
void write_signable(codec::CborWriter& w, const ManifestResponseSignable& r);
void write_signable(codec::CborWriter& w, const MediaFetchSignable& r);
void write_signable(codec::CborWriter& w, const ListBoardsSignable& r);
void write_signable(codec::CborWriter& w, const GetBoardPostsSignable& r);
void write_signable(codec::CborWriter& w, const BoardPostSignable& r);
void write_signable(codec::CborWriter& w, const BoardPostDeleteSignable& r);
void write_signable(codec::CborWriter& w, const RegisterPeerSignable& r);
void write_signable(codec::CborWriter& w, const GetWallPostsSignable& r);
void write_signable(codec::CborWriter& w, const WallPostSubmissionSignable& r);
void write_signable(codec::CborWriter& w, const WallPostDeleteSignable& r);

// Reads a PostSummaryProto map (manifests on the wire carry the same layout).
codec::CborStatus read_post_summary(codec::CborReader& r, PostSummaryProto& out);

}  // namespace ostrel::records
