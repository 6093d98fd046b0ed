/*
 * Encodes board sync requests, responses and the records inside them as CBOR maps, and decodes
 * them again. Writing visits the message variant, opens a map with its entry count given up front,
 * puts "type" first and then the fields. Reading builds a value tree, splits off the tag and uses
 * the tag's position to pick the case that fills a local record through a table of fields. That
 * position is shared: the tag arrays, the alternatives of the message variants and the case
 * numbers have to stay in the same order.
 */
#include "src/records/board_records.h"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace ostrel::records {
namespace {

using codec::CborDecodeError;
using codec::CborDecodeResult;
using codec::CborDecodeStatus;
using codec::CborRecordField;
using codec::CborRecordShape;
using codec::CborValue;
using codec::CborWriter;

// The position of a tag is also the variant index used by board_request_tag and the case number in
// request_body. "submit_post" is at 2, so case 2 must build a SubmitPost, and a new request needs
// the same position in all three places.
constexpr std::array<std::string_view, 8> kRequestTags = {
    "list_boards", "get_board_posts", "submit_post", "register_peer",
    "delete_post", "submit_wall_post", "get_wall_posts", "delete_wall_post"};
// Same rule as for the requests, with response_body as the switch. "error" is at 8 and is handled
// there by the default case.
constexpr std::array<std::string_view, 9> kResponseTags = {
    "board_list",       "board_posts",       "post_accepted", "peer_registered", "post_deleted",
    "wall_posts",       "wall_post_stored",  "wall_post_deleted", "error"};

// Decoded lists reserve at most this many bytes of records up front.
constexpr std::size_t kListPreallocationBytes = 1024 * 1024;

// ---- field readers ----

CborDecodeResult<std::int32_t> as_i32(const CborValue& v) {
  using Kind = CborValue::Kind;
  // Non-negative and negative integers arrive as separate kinds, so each branch has one bound to
  // check: 2147483648 fails the upper one, while -2147483648 still passes the lower one. A value
  // that is no integer is a type error, an integer out of range a value error.
  if (v.kind != Kind::unsigned_int && v.kind != Kind::negative_int) return codec::cbor_type_error(v, "i32");
  if (v.kind == Kind::unsigned_int) {
    // The limit is widened to 64 bits unsigned and the check comes before the cast; casting first
    // could turn a large number into a valid-looking small or negative one.
    if (v.unsigned_int > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return codec::cbor_value_error(v, "i32");
    }
    return static_cast<std::int32_t>(v.unsigned_int);
  }
  if (v.negative_int < std::numeric_limits<std::int32_t>::min()) return codec::cbor_value_error(v, "i32");
  return static_cast<std::int32_t>(v.negative_int);
}

// Makes one table row that reads a value and stores it through a reference to `out`. The record
// that owns `out` must therefore stay alive and in place until the table has been read. On a
// failed read `out` keeps what it had.
template <class T, class Reader>
CborRecordField field(std::string_view name, T& out, Reader reader, bool optional = false) {
  return {name, optional, [&out, reader](const CborValue& v) -> CborDecodeStatus {
            auto r = reader(v);
            if (!r) return r.error();
            out = std::move(*r);
            return {};
          }};
}

CborRecordField text(std::string_view name, std::string& out) { return field(name, out, codec::cbor_as_text); }
CborRecordField opt_text(std::string_view name, std::optional<std::string>& out) {
  return field(name, out, codec::cbor_as_optional_text, true);
}
CborRecordField i64(std::string_view name, std::int64_t& out) { return field(name, out, codec::cbor_as_i64); }
CborRecordField u64(std::string_view name, std::uint64_t& out) { return field(name, out, codec::cbor_as_u64); }
CborRecordField u32(std::string_view name, std::uint32_t& out) { return field(name, out, codec::cbor_as_u32); }
CborRecordField i32(std::string_view name, std::int32_t& out) { return field(name, out, as_i32); }
CborRecordField boolean(std::string_view name, bool& out) { return field(name, out, codec::cbor_as_bool); }
CborRecordField bytes(std::string_view name, std::vector<std::uint8_t>& out) {
  return field(name, out, codec::cbor_as_byte_vector);
}

// Wraps a reader for values that may be missing. An absent value becomes an empty optional before
// the inner reader sees it; as_i32, for one, would report it as a type error. A value that is
// present but invalid is still an error, not an empty optional.
template <class T, class Inner>
auto optional_of(Inner inner) {
  return [inner](const CborValue& v) -> CborDecodeResult<std::optional<T>> {
    if (v.kind == CborValue::Kind::absent) return std::optional<T>();
    auto r = inner(v);
    if (!r) return r.error();
    return std::optional<T>(std::move(*r));
  };
}

// Fills `out` from an array, one element at a time. An element that fails hands its error to the
// loop, and the elements before it are already in `out`, so callers drop the whole record on
// failure.
template <class T>
CborDecodeStatus read_list(const CborValue& v, std::vector<T>& out,
                           CborDecodeResult<T> (*element)(const CborValue&)) {
  out.clear();
  if (v.kind == CborValue::Kind::array) {
    // The cap limits the first reservation, not the length of the list. For a record of 256 bytes
    // it is 1048576 / 256 = 4096 slots, and a list of 5000 grows past that through push_back.
    out.reserve(std::min(v.items.size(), kListPreallocationBytes / sizeof(T)));
  }
  return codec::cbor_for_each_element(v, [&](const CborValue& e) -> CborDecodeStatus {
    auto r = element(e);
    if (!r) return r.error();
    out.push_back(std::move(*r));
    return {};
  });
}

template <class T>
CborRecordField list(std::string_view name, std::vector<T>& out, CborDecodeResult<T> (*element)(const CborValue&),
                     bool defaulted = false) {
  return {name, defaulted, [&out, element](const CborValue& v) { return read_list(v, out, element); }};
}

// A record whose last field has a default: its array form may leave it off.
CborDecodeStatus read_record(const CborValue& body, const CborRecordShape& shape, std::span<CborRecordField> fields,
                             bool last_defaulted = false) {
  // SubmitWallPost has 11 fields, so an array of 10 items gives 10 + 1 == 11 and is read with the
  // first 10 rows only; media_items then keeps its initial empty value. Arrays of other lengths,
  // and maps, go on with the full table.
  if (last_defaulted && body.kind == CborValue::Kind::array && body.items.size() + 1 == fields.size()) {
    return codec::read_cbor_value_record(body, shape, fields.first(fields.size() - 1));
  }
  return codec::read_cbor_value_record(body, shape, fields);
}

// ---- writers ----

void tag(CborWriter& w, std::size_t fields, std::string_view name) {
  // `fields` leaves out the "type" entry, which is added here: list_boards passes 3 and opens a
  // map of 4. The count is written before the entries, so it must equal the number of keys the
  // caller writes next, or the message no longer decodes as one map.
  w.map(fields + 1);
  w.key("type");
  w.text(name);
}

void media_list(CborWriter& w, const std::vector<WallPostMediaItem>& items) {
  w.array(items.size());
  for (const auto& m : items) serialize_wall_post_media_item(w, m);
}

void opt_i32(CborWriter& w, const std::optional<std::int32_t>& v) { v ? w.int64(*v) : w.null(); }

// One overload for each request, chosen by std::visit. The comma operator runs left to right,
// which keeps a key directly in front of its value. Keys go out in the order of the lines, and
// adding a line means raising the number passed to tag() as well.
struct RequestWriter {
  CborWriter& w;
  void operator()(const board_request::ListBoards& r) {
    tag(w, 3, "list_boards");
    w.key("requester_peer_id"), w.text(r.requester_peer_id);
    w.key("timestamp"), w.int64(r.timestamp);
    w.key("signature"), w.byte_array(r.signature);
  }
  void operator()(const board_request::GetBoardPosts& r) {
    // The "before" position is a timestamp and a post id that go out together or not at all; if
    // one is missing, both keys are dropped. The map then has 7 entries instead of 9.
    // after_timestamp is different: its key is written in either case and is part of the 6.
    const bool before = r.before_timestamp && r.before_post_id;
    tag(w, before ? 8 : 6, "get_board_posts");
    w.key("requester_peer_id"), w.text(r.requester_peer_id);
    w.key("board_id"), w.text(r.board_id);
    w.key("after_timestamp"), w.opt_int64(r.after_timestamp);
    w.key("limit"), w.uint(r.limit);
    w.key("timestamp"), w.int64(r.timestamp);
    w.key("signature"), w.byte_array(r.signature);
    if (before) {
      w.key("before_timestamp"), w.int64(*r.before_timestamp);
      w.key("before_post_id"), w.text(*r.before_post_id);
    }
  }
  void operator()(const board_request::SubmitPost& r) {
    tag(w, 8, "submit_post");
    w.key("post_id"), w.text(r.post_id);
    w.key("board_id"), w.text(r.board_id);
    w.key("author_peer_id"), w.text(r.author_peer_id);
    w.key("content_type"), w.text(r.content_type);
    w.key("content_text"), w.opt_text(r.content_text);
    // Unsigned in board posts, while the wall post messages carry lamport_clock as a signed
    // integer. The field tables below make the same split with u64 and i64, so writer and reader
    // must change together.
    w.key("lamport_clock"), w.uint(r.lamport_clock);
    w.key("created_at"), w.int64(r.created_at);
    w.key("signature"), w.byte_array(r.signature);
  }
  void operator()(const board_request::RegisterPeer& r) {
    tag(w, 5, "register_peer");
    w.key("peer_id"), w.text(r.peer_id);
    w.key("public_key"), w.byte_array(r.public_key);
    w.key("display_name"), w.text(r.display_name);
    w.key("timestamp"), w.int64(r.timestamp);
    w.key("signature"), w.byte_array(r.signature);
  }
  void operator()(const board_request::DeletePost& r) {
    tag(w, 4, "delete_post");
    w.key("post_id"), w.text(r.post_id);
    w.key("author_peer_id"), w.text(r.author_peer_id);
    w.key("timestamp"), w.int64(r.timestamp);
    w.key("signature"), w.byte_array(r.signature);
  }
  void operator()(const board_request::SubmitWallPost& r) {
    // created_at and signature are separate from timestamp and request_signature. The pairs have
    // matching types, so mixing them up would still compile and encode.
    tag(w, 11, "submit_wall_post");
    w.key("author_peer_id"), w.text(r.author_peer_id);
    w.key("post_id"), w.text(r.post_id);
    w.key("content_type"), w.text(r.content_type);
    w.key("content_text"), w.opt_text(r.content_text);
    w.key("visibility"), w.text(r.visibility);
    w.key("lamport_clock"), w.int64(r.lamport_clock);
    w.key("created_at"), w.int64(r.created_at);
    w.key("signature"), w.byte_array(r.signature);
    w.key("timestamp"), w.int64(r.timestamp);
    w.key("request_signature"), w.byte_array(r.request_signature);
    // Written even when the list is empty, as an array of length 0, although the reader accepts a
    // message without it. It has to stay the last field, because read_record lets only the last
    // one be left off the array form.
    w.key("media_items"), media_list(w, r.media_items);
  }
  void operator()(const board_request::GetWallPosts& r) {
    tag(w, 6, "get_wall_posts");
    w.key("requester_peer_id"), w.text(r.requester_peer_id);
    w.key("author_peer_id"), w.text(r.author_peer_id);
    w.key("since_lamport_clock"), w.int64(r.since_lamport_clock);
    w.key("limit"), w.uint(r.limit);
    w.key("timestamp"), w.int64(r.timestamp);
    w.key("signature"), w.byte_array(r.signature);
  }
  void operator()(const board_request::DeleteWallPost& r) {
    tag(w, 4, "delete_wall_post");
    w.key("author_peer_id"), w.text(r.author_peer_id);
    w.key("post_id"), w.text(r.post_id);
    w.key("timestamp"), w.int64(r.timestamp);
    w.key("signature"), w.byte_array(r.signature);
  }
};

// The response side of RequestWriter, under the same counting rule. Responses that carry a single
// string share one(); the others write their fields themselves.
struct ResponseWriter {
  CborWriter& w;
  void operator()(const board_response::BoardList& r) {
    tag(w, 2, "board_list");
    // The array length goes out first and no end mark follows, so exactly that many elements must
    // be written before the next key.
    w.key("boards"), w.array(r.boards.size());
    for (const auto& b : r.boards) serialize_board_info(w, b);
    w.key("relay_peer_id"), w.text(r.relay_peer_id);
  }
  void operator()(const board_response::BoardPosts& r) {
    tag(w, 3, "board_posts");
    w.key("board_id"), w.text(r.board_id);
    w.key("posts"), w.array(r.posts.size());
    for (const auto& p : r.posts) serialize_board_post_info(w, p);
    w.key("has_more"), w.boolean(r.has_more);
  }
  void operator()(const board_response::PostAccepted& r) { one(r.post_id, "post_accepted", "post_id"); }
  void operator()(const board_response::PeerRegistered& r) { one(r.peer_id, "peer_registered", "peer_id"); }
  void operator()(const board_response::PostDeleted& r) { one(r.post_id, "post_deleted", "post_id"); }
  void operator()(const board_response::WallPosts& r) {
    tag(w, 2, "wall_posts");
    w.key("posts"), w.array(r.posts.size());
    for (const auto& p : r.posts) serialize_wall_post_data(w, p);
    w.key("has_more"), w.boolean(r.has_more);
  }
  void operator()(const board_response::WallPostStored& r) { one(r.post_id, "wall_post_stored", "post_id"); }
  void operator()(const board_response::WallPostDeleted& r) { one(r.post_id, "wall_post_deleted", "post_id"); }
  // Here "error" is both the tag and the key, giving {"type":"error","error":"..."}.
  void operator()(const board_response::Error& r) { one(r.error, "error", "error"); }

  // Writes a map of two entries; a PostAccepted with id "p1" becomes
  // {"type":"post_accepted","post_id":"p1"}. The parameter is called tag_text because a parameter
  // named tag would hide the function called below.
  void one(const std::string& value, std::string_view tag_text, std::string_view key) {
    tag(w, 1, tag_text);
    w.key(key), w.text(value);
  }
};

// ---- variant bodies ----

std::string variant_shape(std::string_view enum_name, std::string_view variant) {
  // Gives, for example, "struct variant BoardSyncRequest::ListBoards".
  return fmt::format("struct variant {}::{}", enum_name, variant);
}

// Reads `body` as the variant: the expectation texts come from its names.
CborDecodeStatus read_variant(const CborValue& body, std::string_view enum_name, std::string_view variant,
                              std::span<CborRecordField> fields, bool last_defaulted = false) {
  // Both texts are named locals, so they outlive the read that refers to them through the shape.
  const std::string expecting = variant_shape(enum_name, variant);
  // The number comes from the table, so it follows when a field is added: one field gives "with 1
  // element", three give "with 3 elements". A defaulted last field is counted too.
  const std::string array_expecting =
      fmt::format("{} with {} element{}", expecting, fields.size(), fields.size() == 1 ? "" : "s");
  return read_record(body, CborRecordShape{expecting, array_expecting}, fields, last_defaulted);
}

// The record once its fields were read (call after reading, never in the
// same expression).
template <class T, class V>
CborDecodeResult<T> finish(const CborDecodeStatus& st, V&& value) {
  // A failed read wins and the partly filled record is dropped. Otherwise T(...) wraps a request
  // or response struct in its message variant, or simply moves a plain record when T is the record
  // type itself.
  if (!st) return st.error();
  return T(std::forward<V>(value));
}

// Decodes the body for the tag at position `variant`. The cases share one pattern: a local record,
// a table of rows pointing into it, the read, and only then the move out of the record. The order
// of the rows matters as well, since the array form has no keys and is matched by position.
CborDecodeResult<BoardSyncRequest> request_body(std::size_t variant, const CborValue& body) {
  constexpr std::string_view E = "BoardSyncRequest";
  switch (variant) {
    case 0: {
      board_request::ListBoards r;
      CborRecordField f[] = {text("requester_peer_id", r.requester_peer_id), i64("timestamp", r.timestamp),
                             bytes("signature", r.signature)};
      auto st = read_variant(body, E, "ListBoards", f);
      return finish<BoardSyncRequest>(st, std::move(r));
    }
    case 1: {
      board_request::GetBoardPosts r;
      // The two "before" fields are separate optional rows, so a decoded request can hold one
      // without the other; RequestWriter would then send neither. The remaining optional rows are
      // after_timestamp and the flags are per row, so limit, timestamp and signature stay
      // required.
      CborRecordField f[] = {text("requester_peer_id", r.requester_peer_id), text("board_id", r.board_id),
                             field("after_timestamp", r.after_timestamp, optional_of<std::int64_t>(codec::cbor_as_i64),
                                   true),
                             u32("limit", r.limit), i64("timestamp", r.timestamp), bytes("signature", r.signature),
                             field("before_timestamp", r.before_timestamp, optional_of<std::int64_t>(codec::cbor_as_i64),
                                   true),
                             opt_text("before_post_id", r.before_post_id)};
      auto st = read_variant(body, E, "GetBoardPosts", f);
      return finish<BoardSyncRequest>(st, std::move(r));
    }
    case 2: {
      board_request::SubmitPost r;
      CborRecordField f[] = {text("post_id", r.post_id),           text("board_id", r.board_id),
                             text("author_peer_id", r.author_peer_id), text("content_type", r.content_type),
                             opt_text("content_text", r.content_text), u64("lamport_clock", r.lamport_clock),
                             i64("created_at", r.created_at),     bytes("signature", r.signature)};
      auto st = read_variant(body, E, "SubmitPost", f);
      return finish<BoardSyncRequest>(st, std::move(r));
    }
    case 3: {
      board_request::RegisterPeer r;
      CborRecordField f[] = {text("peer_id", r.peer_id), bytes("public_key", r.public_key),
                             text("display_name", r.display_name), i64("timestamp", r.timestamp),
                             bytes("signature", r.signature)};
      auto st = read_variant(body, E, "RegisterPeer", f);
      return finish<BoardSyncRequest>(st, std::move(r));
    }
    case 4: {
      board_request::DeletePost r;
      CborRecordField f[] = {text("post_id", r.post_id), text("author_peer_id", r.author_peer_id),
                             i64("timestamp", r.timestamp), bytes("signature", r.signature)};
      auto st = read_variant(body, E, "DeletePost", f);
      return finish<BoardSyncRequest>(st, std::move(r));
    }
    case 5: {
      board_request::SubmitWallPost r;
      CborRecordField f[] = {text("author_peer_id", r.author_peer_id),
                             text("post_id", r.post_id),
                             text("content_type", r.content_type),
                             opt_text("content_text", r.content_text),
                             text("visibility", r.visibility),
                             i64("lamport_clock", r.lamport_clock),
                             i64("created_at", r.created_at),
                             bytes("signature", r.signature),
                             i64("timestamp", r.timestamp),
                             bytes("request_signature", r.request_signature),
                             list("media_items", r.media_items, deserialize_wall_post_media_item, true)};
      // The default of media_items is stated twice, for two forms: the flag on its row covers a
      // map without the key, the one passed here covers an array that ends one item early.
      // Dropping either makes that form strict.
      auto st = read_variant(body, E, "SubmitWallPost", f, true);
      return finish<BoardSyncRequest>(st, std::move(r));
    }
    case 6: {
      board_request::GetWallPosts r;
      CborRecordField f[] = {text("requester_peer_id", r.requester_peer_id),
                             text("author_peer_id", r.author_peer_id),
                             i64("since_lamport_clock", r.since_lamport_clock),
                             u32("limit", r.limit),
                             i64("timestamp", r.timestamp),
                             bytes("signature", r.signature)};
      auto st = read_variant(body, E, "GetWallPosts", f);
      return finish<BoardSyncRequest>(st, std::move(r));
    }
    // Position 7, the last request tag. As the default it also gives each path a return value, but
    // a ninth tag added without its own case would be read as a DeleteWallPost.
    default: {
      board_request::DeleteWallPost r;
      CborRecordField f[] = {text("author_peer_id", r.author_peer_id), text("post_id", r.post_id),
                             i64("timestamp", r.timestamp), bytes("signature", r.signature)};
      auto st = read_variant(body, E, "DeleteWallPost", f);
      return finish<BoardSyncRequest>(st, std::move(r));
    }
  }
}

// Decodes a response made of one string. The pointer to member does two jobs: it fixes T, the
// response struct to create, and names the string to fill. Passing &PostAccepted::post_id creates
// a PostAccepted and binds its post_id to `key`.
template <class T>
CborDecodeResult<BoardSyncResponse> one_text_response(const CborValue& body, std::string_view variant,
                                                      std::string_view key, std::string T::*member) {
  T r;
  CborRecordField f[] = {text(key, r.*member)};
  auto st = read_variant(body, "BoardSyncResponse", variant, f);
      return finish<BoardSyncResponse>(st, std::move(r));
}

// Works like request_body, with case numbers taken from kResponseTags. The single-string responses
// go through one_text_response, the reading counterpart of ResponseWriter::one, and both must use
// the same key.
CborDecodeResult<BoardSyncResponse> response_body(std::size_t variant, const CborValue& body) {
  constexpr std::string_view E = "BoardSyncResponse";
  switch (variant) {
    case 0: {
      board_response::BoardList r;
      // The lists in responses are not marked as defaulted, unlike media_items in the wall post
      // records.
      CborRecordField f[] = {list("boards", r.boards, deserialize_board_info), text("relay_peer_id", r.relay_peer_id)};
      auto st = read_variant(body, E, "BoardList", f);
      return finish<BoardSyncResponse>(st, std::move(r));
    }
    case 1: {
      board_response::BoardPosts r;
      CborRecordField f[] = {text("board_id", r.board_id), list("posts", r.posts, deserialize_board_post_info),
                             boolean("has_more", r.has_more)};
      auto st = read_variant(body, E, "BoardPosts", f);
      return finish<BoardSyncResponse>(st, std::move(r));
    }
    case 2:
      return one_text_response(body, "PostAccepted", "post_id", &board_response::PostAccepted::post_id);
    case 3:
      return one_text_response(body, "PeerRegistered", "peer_id", &board_response::PeerRegistered::peer_id);
    case 4:
      return one_text_response(body, "PostDeleted", "post_id", &board_response::PostDeleted::post_id);
    case 5: {
      board_response::WallPosts r;
      CborRecordField f[] = {list("posts", r.posts, deserialize_wall_post_data), boolean("has_more", r.has_more)};
      auto st = read_variant(body, E, "WallPosts", f);
      return finish<BoardSyncResponse>(st, std::move(r));
    }
    case 6:
      return one_text_response(body, "WallPostStored", "post_id", &board_response::WallPostStored::post_id);
    case 7:
      return one_text_response(body, "WallPostDeleted", "post_id", &board_response::WallPostDeleted::post_id);
    // Position 8, the error response. A tag appended to kResponseTags without a case would also
    // end up here.
    default:
      return one_text_response(body, "Error", "error", &board_response::Error::error);
  }
}

// The path shared by both message kinds: bytes to value tree, tree to tag and body, body to
// record. The stages run in this order because the field table is not known until the tag has been
// found, and the first one that fails returns its error.
template <class Message, std::size_t N>
CborDecodeResult<Message> read_message(std::span<const std::uint8_t> in, std::string_view enum_expecting,
                                       const std::array<std::string_view, N>& tags,
                                       CborDecodeResult<Message> (*body)(std::size_t, const CborValue&)) {
  auto tree = codec::read_cbor_value_tree(in);
  if (!tree) return tree.error();
  // The root is moved into the split, so the tree must not be used after this. The position found
  // in `tags` is what `body` switches on, which is why a tag array and its body function have to
  // be passed as a matching pair.
  auto split = codec::split_cbor_tagged(std::move(tree->root), enum_expecting, tags);
  if (!split) return split.error();
  return body(split->variant, split->body);
}

}  // namespace

// The variant must hold a value: one left valueless by an exception has the index variant_npos,
// which lies outside the table.
std::string_view board_request_tag(const BoardSyncRequest& r) { return kRequestTags[r.index()]; }
std::string_view board_response_tag(const BoardSyncResponse& r) { return kResponseTags[r.index()]; }

std::vector<std::uint8_t> serialize_board_sync_request(const BoardSyncRequest& request) {
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  // The visitor keeps a reference to w, which was built on `out`, so both are declared before it
  // and `out` is returned after the visit has finished.
  std::visit(RequestWriter{w}, request);
  return out;
}

std::vector<std::uint8_t> serialize_board_sync_response(const BoardSyncResponse& response) {
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  std::visit(ResponseWriter{w}, response);
  return out;
}

CborDecodeResult<BoardSyncRequest> read_board_sync_request(std::span<const std::uint8_t> in) {
  return read_message<BoardSyncRequest>(in, "internally tagged enum BoardSyncRequest", kRequestTags, request_body);
}

CborDecodeResult<BoardSyncResponse> read_board_sync_response(std::span<const std::uint8_t> in) {
  return read_message<BoardSyncResponse>(in, "internally tagged enum BoardSyncResponse", kResponseTags,
                                         response_body);
}

void serialize_board_info(CborWriter& w, const BoardInfo& r) {
  // Records nested in a message have no "type" entry, so the number here is exactly the number of
  // keys below, without the extra one that tag() adds.
  w.map(4);
  w.key("board_id"), w.text(r.board_id);
  w.key("name"), w.text(r.name);
  w.key("description"), w.opt_text(r.description);
  w.key("is_default"), w.boolean(r.is_default);
}

void serialize_board_post_info(CborWriter& w, const BoardPostInfo& r) {
  w.map(10);
  w.key("post_id"), w.text(r.post_id);
  w.key("board_id"), w.text(r.board_id);
  w.key("author_peer_id"), w.text(r.author_peer_id);
  w.key("author_display_name"), w.opt_text(r.author_display_name);
  w.key("content_type"), w.text(r.content_type);
  w.key("content_text"), w.opt_text(r.content_text);
  w.key("lamport_clock"), w.uint(r.lamport_clock);
  w.key("created_at"), w.int64(r.created_at);
  // The key is written for posts with and without a deletion time, which keeps the count at 10.
  w.key("deleted_at"), w.opt_int64(r.deleted_at);
  w.key("signature"), w.byte_array(r.signature);
}

// Shares most fields with SubmitWallPost but has stored_at in place of the request's timestamp and
// request_signature. media_items comes last here too, for the shortened array form.
void serialize_wall_post_data(CborWriter& w, const WallPostData& r) {
  w.map(10);
  w.key("post_id"), w.text(r.post_id);
  w.key("author_peer_id"), w.text(r.author_peer_id);
  w.key("content_type"), w.text(r.content_type);
  w.key("content_text"), w.opt_text(r.content_text);
  w.key("visibility"), w.text(r.visibility);
  w.key("lamport_clock"), w.int64(r.lamport_clock);
  w.key("created_at"), w.int64(r.created_at);
  w.key("signature"), w.byte_array(r.signature);
  w.key("stored_at"), w.int64(r.stored_at);
  w.key("media_items"), media_list(w, r.media_items);
}

void serialize_wall_post_media_item(CborWriter& w, const WallPostMediaItem& r) {
  w.map(8);
  w.key("media_hash"), w.text(r.media_hash);
  w.key("media_type"), w.text(r.media_type);
  w.key("mime_type"), w.text(r.mime_type);
  w.key("file_name"), w.text(r.file_name);
  w.key("file_size"), w.int64(r.file_size);
  // An empty width or height is written as null, not skipped, so the map has 8 entries either way.
  w.key("width"), opt_i32(w, r.width);
  w.key("height"), opt_i32(w, r.height);
  // A 32-bit member widened for the writer; on the way back as_i32 checks the range before
  // narrowing it again.
  w.key("sort_order"), w.int64(r.sort_order);
}

// Serves as the element reader for the list in BoardList, so one bad board fails the whole
// response.
CborDecodeResult<BoardInfo> deserialize_board_info(const CborValue& v) {
  BoardInfo r;
  CborRecordField f[] = {text("board_id", r.board_id), text("name", r.name), opt_text("description", r.description),
                         boolean("is_default", r.is_default)};
  // Unlike in read_variant, the element count in this text is typed by hand and must be changed
  // along with the table; the same goes for the three readers below.
  auto st = read_record(v, {"struct BoardInfo", "struct BoardInfo with 4 elements"}, f);
  return finish<decltype(r)>(st, std::move(r));
}

CborDecodeResult<BoardPostInfo> deserialize_board_post_info(const CborValue& v) {
  BoardPostInfo r;
  CborRecordField f[] = {text("post_id", r.post_id),
                         text("board_id", r.board_id),
                         text("author_peer_id", r.author_peer_id),
                         opt_text("author_display_name", r.author_display_name),
                         text("content_type", r.content_type),
                         opt_text("content_text", r.content_text),
                         u64("lamport_clock", r.lamport_clock),
                         i64("created_at", r.created_at),
                         field("deleted_at", r.deleted_at, optional_of<std::int64_t>(codec::cbor_as_i64), true),
                         bytes("signature", r.signature)};
  auto st = read_record(v, {"struct BoardPostInfo", "struct BoardPostInfo with 10 elements"}, f);
  return finish<decltype(r)>(st, std::move(r));
}

CborDecodeResult<WallPostData> deserialize_wall_post_data(const CborValue& v) {
  WallPostData r;
  CborRecordField f[] = {text("post_id", r.post_id),
                         text("author_peer_id", r.author_peer_id),
                         text("content_type", r.content_type),
                         opt_text("content_text", r.content_text),
                         text("visibility", r.visibility),
                         i64("lamport_clock", r.lamport_clock),
                         i64("created_at", r.created_at),
                         bytes("signature", r.signature),
                         i64("stored_at", r.stored_at),
                         list("media_items", r.media_items, deserialize_wall_post_media_item, true)};
  // The last argument allows an array of 9 items, since 9 + 1 == 10, and leaves media_items empty.
  // The flag on the list row does the same for a map without that key.
  auto st = read_record(v, {"struct WallPostData", "struct WallPostData with 10 elements"}, f, true);
  return finish<decltype(r)>(st, std::move(r));
}

// Element reader for media_items in both SubmitWallPost and WallPostData, so a change here affects
// a request and a response. Width and height may be absent, but a value such as 3000000000 is
// outside the 32-bit range and fails the item instead of counting as absent.
CborDecodeResult<WallPostMediaItem> deserialize_wall_post_media_item(const CborValue& v) {
  WallPostMediaItem r;
  CborRecordField f[] = {text("media_hash", r.media_hash),
                         text("media_type", r.media_type),
                         text("mime_type", r.mime_type),
                         text("file_name", r.file_name),
                         i64("file_size", r.file_size),
                         field("width", r.width, optional_of<std::int32_t>(as_i32), true),
                         field("height", r.height, optional_of<std::int32_t>(as_i32), true),
                         i32("sort_order", r.sort_order)};
  auto st = read_record(v, {"struct WallPostMediaItem", "struct WallPostMediaItem with 8 elements"}, f);
  return finish<decltype(r)>(st, std::move(r));
}

}  // namespace ostrel::records
