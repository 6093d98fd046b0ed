/*
 * Builds the map bytes that get signed, with one write_signable overload per record type. Each
 * overload declares its number of pairs, then writes every key directly followed by its value into
 * the caller's CborWriter, so the order of calls is the order of bytes. Signer and verifier run
 * the same overload over their own copies of the fields; a changed key, position or value gives
 * other bytes, and signatures made before no longer hold. A manifest's posts go through their own
 * overload, and read_post_summary reads that layout back.
 */
#include "src/records/signable_records.h"

namespace ostrel::records {

using codec::CborWriter;

void write_signable(CborWriter& w, const PostSignable& r) {
  // The header states the pair count before the first pair, so 8 must equal the number of keys
  // written below. The comma operator works left to right, which keeps a key ahead of its value.
  w.map(8);
  w.key("post_id"), w.text(r.post_id);
  w.key("author_peer_id"), w.text(r.author_peer_id);
  w.key("content_type"), w.text(r.content_type);
  // The key is written even without a text, because the count is fixed; opt_text has to supply
  // exactly one value either way.
  w.key("content_text"), w.opt_text(r.content_text);
  // Part of the signed bytes even when empty: a verifier that fills in hashes it learned later
  // builds other bytes, and the signature does not hold.
  w.key("media_hashes"), w.text_list(r.media_hashes);
  w.key("visibility"), w.text(r.visibility);
  w.key("lamport_clock"), w.uint(r.lamport_clock);
  w.key("created_at"), w.int64(r.created_at);
}

void write_signable(CborWriter& w, const PostUpdateSignable& r) {
  w.map(5);
  w.key("post_id"), w.text(r.post_id);
  w.key("author_peer_id"), w.text(r.author_peer_id);
  w.key("content_text"), w.opt_text(r.content_text);
  w.key("lamport_clock"), w.uint(r.lamport_clock);
  w.key("updated_at"), w.int64(r.updated_at);
}

void write_signable(CborWriter& w, const PostDeleteSignable& r) {
  w.map(4);
  w.key("post_id"), w.text(r.post_id);
  w.key("author_peer_id"), w.text(r.author_peer_id);
  w.key("lamport_clock"), w.uint(r.lamport_clock);
  w.key("deleted_at"), w.int64(r.deleted_at);
}

void write_signable(CborWriter& w, const LikeSignable& r) {
  w.map(4);
  w.key("post_id"), w.text(r.post_id);
  w.key("liker_peer_id"), w.text(r.liker_peer_id);
  w.key("reaction_type"), w.text(r.reaction_type);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const DirectMessageSignable& r) {
  w.map(10);
  w.key("message_id"), w.text(r.message_id);
  w.key("conversation_id"), w.text(r.conversation_id);
  w.key("sender_peer_id"), w.text(r.sender_peer_id);
  w.key("recipient_peer_id"), w.text(r.recipient_peer_id);
  // The bytes are signed as the record holds them, so checking the signature needs no decryption.
  w.key("content_encrypted"), w.byte_array(r.content_encrypted);
  w.key("content_type"), w.text(r.content_type);
  w.key("reply_to"), w.opt_text(r.reply_to);
  w.key("nonce_counter"), w.uint(r.nonce_counter);
  w.key("lamport_clock"), w.uint(r.lamport_clock);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const MessageAckSignable& r) {
  w.map(5);
  w.key("message_id"), w.text(r.message_id);
  w.key("conversation_id"), w.text(r.conversation_id);
  w.key("ack_sender_peer_id"), w.text(r.ack_sender_peer_id);
  w.key("status"), w.text(r.status);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const CallOfferSignable& r) {
  w.map(5);
  w.key("call_id"), w.text(r.call_id);
  w.key("caller_peer_id"), w.text(r.caller_peer_id);
  w.key("callee_peer_id"), w.text(r.callee_peer_id);
  w.key("sdp"), w.text(r.sdp);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const CallHangupSignable& r) {
  w.map(4);
  w.key("call_id"), w.text(r.call_id);
  w.key("sender_peer_id"), w.text(r.sender_peer_id);
  w.key("reason"), w.text(r.reason);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const IceCandidateSignable& r) {
  w.map(6);
  w.key("call_id"), w.text(r.call_id);
  w.key("sender_peer_id"), w.text(r.sender_peer_id);
  w.key("candidate"), w.text(r.candidate);
  w.key("sdp_mid"), w.opt_text(r.sdp_mid);
  // Index 0 is a real value and differs from no index; a verifier rebuilding the record must keep
  // the two apart.
  w.key("sdp_mline_index"), w.opt_uint(r.sdp_mline_index);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const PermissionGrantSignable& r) {
  w.map(8);
  w.key("grant_id"), w.text(r.grant_id);
  w.key("issuer_peer_id"), w.text(r.issuer_peer_id);
  w.key("subject_peer_id"), w.text(r.subject_peer_id);
  w.key("capability"), w.text(r.capability);
  // Both branches write exactly one value after the key. Without the null, the next key,
  // lamport_clock, would take the place of the scope's value.
  w.key("scope");
  if (r.scope) {
    w.json(*r.scope);
  } else {
    w.null();
  }
  w.key("lamport_clock"), w.uint(r.lamport_clock);
  w.key("issued_at"), w.int64(r.issued_at);
  // A grant without an expiry still signs this pair, so giving it one later changes the bytes.
  w.key("expires_at"), w.opt_int64(r.expires_at);
}

void write_signable(CborWriter& w, const PermissionRevokeSignable& r) {
  w.map(4);
  w.key("grant_id"), w.text(r.grant_id);
  w.key("issuer_peer_id"), w.text(r.issuer_peer_id);
  w.key("lamport_clock"), w.uint(r.lamport_clock);
  w.key("revoked_at"), w.int64(r.revoked_at);
}

void write_signable(CborWriter& w, const ManifestRequestSignable& r) {
  w.map(4);
  w.key("requester_peer_id"), w.text(r.requester_peer_id);
  // CursorMap sorts by key, so the order in which peers were inserted does not reach the bytes.
  w.key("cursor"), w.text_u64_map(r.cursor);
  w.key("limit"), w.uint(r.limit);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const DeletionsRequestSignable& r) {
  w.map(3);
  w.key("requester_peer_id"), w.text(r.requester_peer_id);
  w.key("since_clock"), w.uint(r.since_clock);
  w.key("timestamp"), w.int64(r.timestamp);
}

// Serves as the array element of ManifestResponseSignable. read_post_summary names the same seven
// keys, so the two must change together.
void write_signable(CborWriter& w, const PostSummaryProto& r) {
  w.map(7);
  w.key("post_id"), w.text(r.post_id);
  w.key("author_peer_id"), w.text(r.author_peer_id);
  w.key("lamport_clock"), w.uint(r.lamport_clock);
  w.key("content_type"), w.text(r.content_type);
  w.key("has_media"), w.boolean(r.has_media);
  w.key("media_hashes"), w.text_list(r.media_hashes);
  w.key("created_at"), w.int64(r.created_at);
}

void write_signable(CborWriter& w, const ManifestResponseSignable& r) {
  w.map(5);
  w.key("responder_peer_id"), w.text(r.responder_peer_id);
  // The array header announces the element count and the loop must supply exactly that many maps.
  // Two posts give a header for 2 and two maps of 7 pairs; no posts give a header for 0, directly
  // followed by has_more.
  w.key("posts"), w.array(r.posts.size());
  for (const auto& p : r.posts) write_signable(w, p);
  w.key("has_more"), w.boolean(r.has_more);
  w.key("next_cursor"), w.text_u64_map(r.next_cursor);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const MediaFetchSignable& r) {
  w.map(3);
  w.key("media_hash"), w.text(r.media_hash);
  w.key("requester_peer_id"), w.text(r.requester_peer_id);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const ListBoardsSignable& r) {
  w.map(2);
  w.key("requester_peer_id"), w.text(r.requester_peer_id);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const GetBoardPostsSignable& r) {
  w.map(3);
  w.key("requester_peer_id"), w.text(r.requester_peer_id);
  w.key("board_id"), w.text(r.board_id);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const BoardPostSignable& r) {
  w.map(7);
  w.key("post_id"), w.text(r.post_id);
  w.key("board_id"), w.text(r.board_id);
  w.key("author_peer_id"), w.text(r.author_peer_id);
  w.key("content_type"), w.text(r.content_type);
  w.key("content_text"), w.opt_text(r.content_text);
  w.key("lamport_clock"), w.uint(r.lamport_clock);
  w.key("created_at"), w.int64(r.created_at);
}

void write_signable(CborWriter& w, const BoardPostDeleteSignable& r) {
  w.map(3);
  w.key("post_id"), w.text(r.post_id);
  w.key("author_peer_id"), w.text(r.author_peer_id);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const RegisterPeerSignable& r) {
  w.map(3);
  w.key("peer_id"), w.text(r.peer_id);
  w.key("display_name"), w.text(r.display_name);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const GetWallPostsSignable& r) {
  w.map(5);
  w.key("requester_peer_id"), w.text(r.requester_peer_id);
  w.key("author_peer_id"), w.text(r.author_peer_id);
  // Signed, unlike since_clock in DeletionsRequestSignable, hence int64 and not uint.
  w.key("since_lamport_clock"), w.int64(r.since_lamport_clock);
  w.key("limit"), w.uint(r.limit);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const WallPostSubmissionSignable& r) {
  w.map(9);
  w.key("author_peer_id"), w.text(r.author_peer_id);
  w.key("post_id"), w.text(r.post_id);
  w.key("content_type"), w.text(r.content_type);
  w.key("content_text"), w.opt_text(r.content_text);
  w.key("visibility"), w.text(r.visibility);
  w.key("lamport_clock"), w.int64(r.lamport_clock);
  w.key("created_at"), w.int64(r.created_at);
  // Carried as data and covered by the outer signature. It has to exist before this map can be
  // written, so the post is signed first and the submission second.
  w.key("signature"), w.byte_array(r.signature);
  w.key("timestamp"), w.int64(r.timestamp);
}

void write_signable(CborWriter& w, const WallPostDeleteSignable& r) {
  w.map(3);
  w.key("author_peer_id"), w.text(r.author_peer_id);
  w.key("post_id"), w.text(r.post_id);
  w.key("timestamp"), w.int64(r.timestamp);
}

// Ties each key to the member of `out` that receives its value and leaves the reading to
// read_cbor_record, whose status is passed on unchanged. Use `out` only when that status reports
// success.
codec::CborStatus read_post_summary(codec::CborReader& r, PostSummaryProto& out) {
  using codec::cbor_field;
  codec::CborField fields[] = {
      cbor_field("post_id", out.post_id),
      cbor_field("author_peer_id", out.author_peer_id),
      cbor_field("lamport_clock", out.lamport_clock),
      cbor_field("content_type", out.content_type),
      cbor_field("has_media", out.has_media),
      cbor_field("media_hashes", out.media_hashes),
      cbor_field("created_at", out.created_at),
  };
  return codec::read_cbor_record(r, fields);
}

}  // namespace ostrel::records
