/*
 * Checks how board sync requests and responses are written as CBOR and read back. Sample values of
 * each variant are serialized, compared with hand-worked bytes and read again for equality. The
 * reading tests build their input with nlohmann's encoder, or with CborWriter and raw hex where
 * JSON cannot express the layout. They then compare either the whole decoded value or the exact
 * error text. The sample lists are tied by index to the tables of expected heads, so the two must
 * change together.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/records/board_records.h"
#include "tests/crypto/test_bytes.h"

namespace ostrel::records {
namespace {

using testing::hex;
using testing::hex_of;
using OJson = nlohmann::ordered_json;

// ordered_json keeps keys in the order written, so a test decides where the tag stands in the map.
std::vector<std::uint8_t> cbor(const OJson& j) { return OJson::to_cbor(j); }
// Bytes written by hand with the writer (integer keys, repeated keys, ...).
std::vector<std::uint8_t> written(const std::function<void(codec::CborWriter&)>& f) {
  // The writer appends to this vector, so it must exist before the writer and is complete once f
  // returns.
  std::vector<std::uint8_t> out;
  codec::CborWriter w(out);
  f(w);
  return out;
}

// The fill value decides the encoded size: a number up to 23 fits in a single byte, while 0x18
// (24) needs two.
std::vector<std::uint8_t> sig(std::uint8_t fill) { return std::vector<std::uint8_t>(64, fill); }

WallPostMediaItem media_item() {
  // The two empty values are width and height; they are still written, as nulls.
  return {"h", "image", "image/png", "a.png", 1024, std::nullopt, std::nullopt, 0};
}

WallPostData wall_post() {
  return {"p1", "12D3KooWA", "text", "hi", "public", 7, 1700000000, sig(1), 1700000001, {media_item()}};
}

// The order is fixed: request_heads is matched by index, and other tests take element 1 as
// GetBoardPosts and element 2 as SubmitPost. The values include negative timestamps, a clock above
// 32 bits and the largest 32-bit limit, so the round trip covers wide and signed numbers.
std::vector<BoardSyncRequest> sample_requests() {
  return {board_request::ListBoards{"me", 1700000000, sig(0x18)},
          board_request::GetBoardPosts{"me", "b1", std::nullopt, 50, -25, sig(2)},
          board_request::SubmitPost{"u", "b1", "me", "text", "", 1ull << 40, 1700000000, sig(3)},
          board_request::RegisterPeer{"me", std::vector<std::uint8_t>(32, 9), "Ann", 1, sig(4)},
          board_request::DeletePost{"u", "me", -1, sig(5)},
          board_request::SubmitWallPost{"me", "p1", "text", std::nullopt, "public", -3, 5, sig(6), 6, sig(7),
                                        {media_item()}},
          board_request::GetWallPosts{"me", "them", 0, 4294967295u, 7, sig(8)},
          board_request::DeleteWallPost{"me", "p1", 8, sig(9)}};
}

// The order must match response_heads. One board has a description and the other has none, so both
// forms of an optional field make the round trip.
std::vector<BoardSyncResponse> sample_responses() {
  BoardPostInfo post{"u", "b1", "a", std::nullopt, "text", "hello", 3, -2, std::nullopt, sig(1)};
  return {board_response::BoardList{{{"b1", "General", std::nullopt, true}, {"b2", "off", "d", false}}, "relay"},
          board_response::BoardPosts{"b1", {post}, true},
          board_response::PostAccepted{"u"},
          board_response::PeerRegistered{"me"},
          board_response::PostDeleted{"u"},
          board_response::WallPosts{{wall_post()}, false},
          board_response::WallPostStored{"p1"},
          board_response::WallPostDeleted{"p1"},
          board_response::Error{"boom"}};
}

TEST(BoardRecordsWriting, worked_examples_are_byte_exact) {
  // Here a2 is a map of two pairs, 64 and 65 introduce texts of four and five bytes ("type",
  // "error"), and 72 introduces the 18 bytes of the message, since 0x60 + 18 = 0x72.
  EXPECT_EQ(hex_of(serialize_board_sync_response(board_response::Error{"Not a relay server"})),
            hex_of(hex("a2 64 74 79 70 65 65 65 72 72 6f 72 65 65 72 72 6f 72 72 4e 6f 74 20 61 20 72 65 6c 61 79 "
                       "20 73 65 72 76 65 72")));
  // The tag "wall_post_stored" has 16 bytes, hence its head 70 (0x60 + 16).
  EXPECT_EQ(hex_of(serialize_board_sync_response(board_response::WallPostStored{"p1"})),
            hex_of(hex("a2 64 74 79 70 65 70 77 61 6c 6c 5f 70 6f 73 74 5f 73 74 6f 72 65 64 67 70 6f 73 74 5f 69 "
                       "64 62 70 31")));
  std::vector<std::uint8_t> board;
  codec::CborWriter bw(board);
  serialize_board_info(bw, {"b1", "General", std::nullopt, true});
  // The missing description is written as f6 (null) rather than left out, so the map still has
  // four pairs (a4); f5 is true.
  EXPECT_EQ(hex_of(board), hex_of(hex("a4 68 62 6f 61 72 64 5f 69 64 62 62 31 64 6e 61 6d 65 67 47 65 6e 65 72 61 6c "
                                      "6b 64 65 73 63 72 69 70 74 69 6f 6e f6 6a 69 73 5f 64 65 66 61 75 6c 74 f5")));
  std::vector<std::uint8_t> media;
  codec::CborWriter mw(media);
  serialize_wall_post_media_item(mw, media_item());
  // The size 1024 is written as 19 04 00, a two-byte integer. Width and height are f6 but still
  // counted in a8, the map of eight pairs.
  EXPECT_EQ(hex_of(media),
            hex_of(hex("a8 6a 6d 65 64 69 61 5f 68 61 73 68 61 68 6a 6d 65 64 69 61 5f 74 79 70 65 65 69 6d 61 67 65 "
                       "69 6d 69 6d 65 5f 74 79 70 65 69 69 6d 61 67 65 2f 70 6e 67 69 66 69 6c 65 5f 6e 61 6d 65 65 "
                       "61 2e 70 6e 67 69 66 69 6c 65 5f 73 69 7a 65 19 04 00 65 77 69 64 74 68 f6 66 68 65 69 67 68 "
                       "74 f6 6a 73 6f 72 74 5f 6f 72 64 65 72 00")));
}

TEST(BoardRecordsWriting, every_variant_opens_with_its_head_and_tag_and_reads_back_equal) {
  // The map head, then "type" and the tag text with its head.
  const char* request_heads[] = {"a4 64747970 65 6b", "a7 64747970 65 6f", "a9 64747970 65 6b",
                                 "a6 64747970 65 6d", "a5 64747970 65 6b", "ac 64747970 65 70",
                                 "a7 64747970 65 6e", "a5 64747970 65 70"};
  // The map head counts the tag as one pair: ListBoards has three fields and so opens with a4,
  // SubmitWallPost has eleven and opens with ac. The last byte of each entry is the head of the
  // tag text, such as 6b for the 11 bytes of "list_boards".
  const auto requests = sample_requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(board_request_tag(requests[i]));
    const auto bytes = serialize_board_sync_request(requests[i]);
    const auto head = hex(request_heads[i]);
    // Must hold before the next check, because taking the first head.size() bytes of a shorter
    // span is undefined.
    ASSERT_GE(bytes.size(), head.size());
    EXPECT_EQ(hex_of(std::span(bytes).first(head.size())), hex_of(head));
    auto back = read_board_sync_request(bytes);
    ASSERT_TRUE(back) << back.error().message;
    // Compares the whole variant, so a wrong alternative fails as well as a wrong field.
    EXPECT_EQ(*back, requests[i]);
  }
  const char* response_heads[] = {"a3 64747970 65 6a", "a4 64747970 65 6b", "a2 64747970 65 6d",
                                  "a2 64747970 65 6f", "a2 64747970 65 6c", "a3 64747970 65 6a",
                                  "a2 64747970 65 70", "a2 64747970 65 71", "a2 64747970 65 65"};
  // Same scheme as for the requests: BoardList has two fields plus the tag (a3), and its tag
  // "board_list" has ten bytes (6a).
  const auto responses = sample_responses();
  for (std::size_t i = 0; i < responses.size(); ++i) {
    SCOPED_TRACE(board_response_tag(responses[i]));
    const auto bytes = serialize_board_sync_response(responses[i]);
    const auto head = hex(response_heads[i]);
    EXPECT_EQ(hex_of(std::span(bytes).first(head.size())), hex_of(head));
    auto back = read_board_sync_response(bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, responses[i]);
  }
}

TEST(BoardRecordsWriting, values_take_their_shortest_heads_and_absent_values_are_null) {
  // Both sides are turned into hex by the same function, so the spacing used in the needle does
  // not matter.
  auto has = [](const std::vector<std::uint8_t>& bytes, std::string_view needle) {
    return hex_of(bytes).find(hex_of(hex(needle))) != std::string::npos;
  };
  const auto list = serialize_board_sync_request(board_request::ListBoards{"me", 1700000000, sig(0x18)});
  // 98 40 opens an array of 64 elements: signatures are written as lists of integers, not as CBOR
  // byte strings, so the size depends on the byte values.
  EXPECT_TRUE(has(list, "69 7369676e6174757265 98 40 18 18"));  // a byte of 0x18 as 18 18
  // 1700000000 is 0x6553f100, which takes a four-byte integer head (1a).
  EXPECT_TRUE(has(list, "1a 6553f100"));
  auto posts = std::get<board_request::GetBoardPosts>(sample_requests()[1]);
  const auto page = serialize_board_sync_request(posts);
  EXPECT_TRUE(has(page, "6f 61667465725f74696d657374616d70 f6"));  // after_timestamp null
  EXPECT_TRUE(has(page, "65 6c696d6974 18 32"));                      // limit 50
  // CBOR stores a negative number n as -1 - n, so -25 becomes 24, which needs the extra byte 18
  // after the head 38.
  EXPECT_TRUE(has(page, "69 74696d657374616d70 38 18"));              // timestamp -25
  // 23 is the largest value that fits inside the head byte; 50 above needed a second byte.
  posts.limit = 23;
  EXPECT_TRUE(has(serialize_board_sync_request(posts), "65 6c696d6974 17"));
  EXPECT_TRUE(has(serialize_board_sync_request(sample_requests()[2]), "6c 636f6e74656e745f74657874 60"));
  // Has neither text nor media, to show that both keys are written all the same: the text as null
  // (f6), the media as an empty array (80).
  const auto wall = serialize_board_sync_request(board_request::SubmitWallPost{"me", "p", "text", std::nullopt,
                                                                               "public", 1, 1, sig(0), 1, sig(0), {}});
  EXPECT_TRUE(has(wall, "6c 636f6e74656e745f74657874 f6"));
  EXPECT_TRUE(has(wall, "6b 6d656469615f6974656d73 80"));
  // Reaches one byte past the tag: 6e is the head of a 14-byte key, so author_peer_id comes first
  // in the request, ahead of post_id.
  const auto wall_head = hex("ac 6474797065 70 7375626d69745f77616c6c5f706f7374 6e");
  EXPECT_EQ(hex_of(std::span(wall).first(wall_head.size())), hex_of(wall_head));
  std::vector<std::uint8_t> data;
  codec::CborWriter dw(data);
  serialize_wall_post_data(dw, wall_post());
  // A stored wall post is a map of ten pairs (aa) whose first key has seven bytes (67), which is
  // post_id; it carries no tag.
  EXPECT_EQ(hex_of(std::span(data).first(2)), "aa67");
}

TEST(BoardRecordsReading, lenient_layouts_read_as_their_canonical_form) {
  using namespace board_response;
  // Leaves out the optional fields other than deleted_at, which must then read as empty.
  const OJson post_map = {{"post_id", "u"},     {"board_id", "b1"},   {"author_peer_id", "a"},
                          {"content_type", "x"}, {"lamport_clock", 3}, {"created_at", -2},
                          {"deleted_at", -1},   {"signature", {1, 2}}};
  const BoardPostInfo post{"u", "b1", "a", std::nullopt, "x", std::nullopt, 3, -2, -1, {1, 2}};
  // Nine values in field order, without the tenth, the media items, which then read as an empty
  // list. The clock of -1 is accepted because wall posts use a signed clock; board posts refuse
  // it.
  const OJson wall_array = {"p1", "a", "text", nullptr, "contacts", -1, 5, {0, 255}, 6};
  const WallPostData wall{"p1", "a", "text", std::nullopt, "contacts", -1, 5, {0, 255}, 6, {}};
  // An integer key names a field by its position, counted without the tag, so 0 in post_deleted is
  // post_id. In the raw hex, 7b gives a text length in eight bytes, and 7f to ff encloses text
  // pieces that are joined, "b" and "c" giving "bc".
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    BoardSyncResponse expected;
  } cases[] = {
      {"tag last, extra key skipped", cbor(OJson{{"peer_id", "X"}, {"type", "peer_registered"}, {"extra", 1}}),
       PeerRegistered{"X"}},
      {"positional key",
       written([](auto& w) { w.map(2), w.key("type"), w.text("post_deleted"), w.uint(0), w.text("p1"); }),
       PostDeleted{"p1"}},
      {"array form", cbor(OJson::array({"error", "boom"})), Error{"boom"}},
      {"byte-string key and tag, UTF-8 bytes as text",
       hex("a2 44 74797065 45 6572726f72 45 6572726f72 42 6869"), Error{"hi"}},
      {"eight-byte heads, indefinite map and text",
       hex("bf 7b0000000000000004 74797065 65 6572726f72 65 6572726f72 7f 61 62 61 63 ff ff"), Error{"bc"}},
      {"board optionals left out, is_default by position, unknown position and cached_at skipped",
       written([](auto& w) {
         w.map(3), w.key("type"), w.text("board_list"), w.key("relay_peer_id"), w.text("r"), w.key("boards");
         // Key 3 stands for is_default, the fourth field of a board after board_id, name and
         // description.
         w.array(1), w.map(5), w.key("board_id"), w.text("b"), w.key("name"), w.text("N"), w.uint(3), w.boolean(true);
         // Position 4 lies past the last field, so it is skipped like an unknown name. A skipped
         // value must be consumed whole, nested ones included, or the reader would take its
         // contents for the next key.
         w.uint(4), w.text("skipped"), w.key("cached_at"), w.map(1), w.key("deep"), w.array(0);
       }),
       BoardList{{{"b", "N", std::nullopt, true}}, "r"}},
      {"board post optionals missing, negative deleted_at",
       cbor(OJson{{"type", "board_posts"}, {"board_id", "b1"}, {"posts", {post_map}}, {"has_more", false}}),
       BoardPosts{"b1", {post}, false}},
      {"wall post array of nine values has no media, negative clock",
       cbor(OJson{{"type", "wall_posts"}, {"posts", {wall_array}}, {"has_more", true}}), WallPosts{{wall}, true}},
      {"media item with an extra key and a negative width",
       cbor(OJson{{"type", "wall_posts"},
                  {"has_more", false},
                  {"posts",
                   {{{"post_id", "p1"}, {"author_peer_id", "a"}, {"content_type", "text"}, {"visibility", "contacts"},
                     {"lamport_clock", -1}, {"created_at", 5}, {"signature", {0, 255}}, {"stored_at", 6},
                     {"media_items",
                      {{{"media_hash", "h"}, {"media_type", "image"}, {"mime_type", "image/png"},
                        {"file_name", "a.png"}, {"file_size", 1024}, {"width", -1}, {"duration_seconds", 3},
                        {"sort_order", 0}}}}}}}}),
       WallPosts{{WallPostData{"p1", "a", "text", std::nullopt, "contacts", -1, 5, {0, 255}, 6,
                               {{"h", "image", "image/png", "a.png", 1024, -1, std::nullopt, 0}}}},
                 false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_board_sync_response(c.in);
    ASSERT_TRUE(r) << r.error().message;
    // The expected values spell out the defaults, so a field that was left out and read as
    // something else shows up here.
    EXPECT_EQ(*r, c.expected);
  }
  // Requests read the same way; a SubmitWallPost without media_items has none.
  auto wall_request = cbor(OJson{{"author_peer_id", "me"}, {"post_id", "p"}, {"content_type", "text"},
                                 {"visibility", "public"}, {"lamport_clock", 1}, {"created_at", 2},
                                 {"signature", {1}}, {"timestamp", 3}, {"request_signature", {2}},
                                 {"type", "submit_wall_post"}});
  // The tag comes last here, so the fields before it must be kept until the variant is known.
  auto r = read_board_sync_request(wall_request);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, BoardSyncRequest(board_request::SubmitWallPost{"me", "p", "text", std::nullopt, "public", 1, 2, {1},
                                                               3, {2}, {}}));
}

// A WallPosts answer holding one post map with `key` set to `value` (or left
// out when value is discarded).
std::vector<std::uint8_t> wall_posts_with(const std::string& key, const OJson& value) {
  // Valid as it stands, so a refusal comes from the one key a test changes. media_items is absent,
  // which is allowed.
  OJson post = {{"post_id", "p1"},    {"author_peer_id", "a"}, {"content_type", "text"}, {"content_text", "t"},
                {"visibility", "public"}, {"lamport_clock", 1}, {"created_at", 2},      {"signature", {1}},
                {"stored_at", 3}};
  // A discarded value means "no such key"; null cannot serve for that, because tests also pass
  // null as a value.
  if (value.is_discarded()) {
    post.erase(key);
  } else {
    // Replaces the value at its old place, or appends the pair at the end when the key is new, as
    // with media_items.
    post[key] = value;
  }
  return cbor(OJson{{"type", "wall_posts"}, {"posts", {post}}, {"has_more", false}});
}

std::vector<std::uint8_t> media_with(const std::string& key, const OJson& value) {
  OJson item = {{"media_hash", "h"}, {"media_type", "image"}, {"mime_type", "m"}, {"file_name", "f"},
                {"file_size", 1},    {"width", nullptr},      {"height", nullptr}, {"sort_order", 0}};
  // Starts from a valid item as well, so only the chosen key can cause the error.
  item[key] = value;
  return wall_posts_with("media_items", OJson::array({item}));
}

std::vector<std::uint8_t> board_post_with(const std::string& key, const OJson& value) {
  // The counterpart for board posts: the optional fields are absent, and a discarded value again
  // removes the key.
  OJson post = {{"post_id", "u"},      {"board_id", "b1"},   {"author_peer_id", "a"}, {"content_type", "text"},
                {"lamport_clock", 3}, {"created_at", 2},   {"signature", {1}}};
  if (value.is_discarded()) {
    post.erase(key);
  } else {
    post[key] = value;
  }
  return cbor(OJson{{"type", "board_posts"}, {"board_id", "b1"}, {"posts", {post}}, {"has_more", false}});
}

TEST(BoardRecordsReading, faulty_responses_fail_whole_with_their_texts) {
  const OJson gone = OJson(OJson::value_t::discarded);
  // Lists the tags in the order the message gives them. Tags are matched exactly: "Board_list"
  // with a capital is unknown.
  const std::string tags =
      "one of `board_list`, `board_posts`, `post_accepted`, `peer_registered`, `post_deleted`, `wall_posts`, "
      "`wall_post_stored`, `wall_post_deleted`, `error`";
  // OJson::array is spelled out where nlohmann would otherwise read a list of pairs as an object:
  // {{"b1", "General"}} would become a map with key "b1". The integer cases sit just past a range,
  // such as 2147483648 for i32 and 9223372036854775808 for i64.
  struct Case {
    std::vector<std::uint8_t> in;
    // Array lengths in the messages leave out the tag: ["board_posts", "b1", []] has length 2. A
    // wall post array may stop after nine values but not after eight, since stored_at is the ninth
    // and required, and eleven are too many. The key written by head(1, 0) is the integer -1,
    // which is no position.
    std::string error;
  } cases[] = {
      {cbor(OJson{{"type", "post_accepted"}}), "missing field `post_id`"},
      {cbor(OJson::array()), "missing field `type`"},
      {cbor(OJson{{"error", "x"}}), "missing field `type`"},
      {cbor(7), "invalid type: integer `7`, expected internally tagged enum BoardSyncResponse"},
      {cbor(OJson{{"type", "Board_list"}}), "unknown variant `Board_list`, expected " + tags},
      {cbor(OJson{{"type", "boards"}}), "unknown variant `boards`, expected " + tags},
      {cbor(OJson::array({"post_accepted", "a", "b"})), "invalid length 2, expected 1 element in sequence"},
      {cbor(OJson::array({"board_posts", "b1", OJson::array()})),
       "invalid length 2, expected struct variant BoardSyncResponse::BoardPosts with 3 elements"},
      {cbor(OJson::array({"error"})), "invalid length 0, expected struct variant BoardSyncResponse::Error with 1 element"},
      {written([](auto& w) { w.map(3), w.key("type"), w.text("post_accepted"), w.key("post_id"), w.text("a"),
                             w.key("post_id"), w.text("b"); }),
       "duplicate field `post_id`"},
      {written([](auto& w) { w.map(3), w.key("post_id"), w.text("a"), w.key("type"), w.text("error"),
                             w.key("type"), w.text("error"); }),
       "duplicate field `type`"},
      {written([](auto& w) { w.map(2), w.key("type"), w.text("error"), w.head(1, 0), w.text("a"); }),
       "invalid type: integer `-1`, expected field identifier"},
      {cbor(OJson{{"type", "board_posts"}, {"board_id", "b"}, {"posts", OJson::array()}, {"has_more", 1}}),
       "invalid type: integer `1`, expected a boolean"},
      {cbor(OJson{{"type", "board_posts"}, {"board_id", "b"}, {"posts", OJson::object()}, {"has_more", true}}),
       "invalid type: map, expected a sequence"},
      {cbor(OJson{{"type", "board_list"},
                  {"boards", {{{"board_id", "a"}, {"name", "A"}, {"is_default", true}}, {{"board_id", "b"},
                                                                                          {"is_default", false}}}},
                  {"relay_peer_id", "r"}}),
       "missing field `name`"},
      {cbor(OJson{{"type", "board_list"}, {"boards", {7}}, {"relay_peer_id", "r"}}),
       "invalid type: integer `7`, expected struct BoardInfo"},
      {cbor(OJson{{"type", "board_list"}, {"boards", OJson::array({OJson::array({"b1", "General"})})}, {"relay_peer_id", "r"}}),
       "invalid length 2, expected struct BoardInfo with 4 elements"},
      {cbor(OJson{{"type", "board_list"}, {"boards", {{{"board_id", "a"}, {"name", "A"}, {"is_default", 1}}}},
                  {"relay_peer_id", "r"}}),
       "invalid type: integer `1`, expected a boolean"},
      {board_post_with("signature", gone), "missing field `signature`"},
      {board_post_with("signature", OJson::binary({1, 2})), "invalid type: byte array, expected a sequence"},
      {board_post_with("signature", {1, 256}), "invalid value: integer `256`, expected u8"},
      {board_post_with("lamport_clock", -1), "invalid value: integer `-1`, expected u64"},
      {board_post_with("created_at", 9223372036854775808ull), "invalid value: integer `9223372036854775808`, expected i64"},
      {cbor(OJson{{"type", "board_posts"}, {"board_id", "b1"}, {"posts", {OJson::array({"u", "b1", "a", nullptr, "text", nullptr, 3, 2, nullptr})}},
                  {"has_more", false}}),
       "invalid length 9, expected struct BoardPostInfo with 10 elements"},
      {wall_posts_with("stored_at", gone), "missing field `stored_at`"},
      {wall_posts_with("visibility", 5), "invalid type: integer `5`, expected a string"},
      {wall_posts_with("post_id", nullptr), "invalid type: Option value, expected a string"},
      {wall_posts_with("lamport_clock", 9223372036854775808ull), "invalid value: integer `9223372036854775808`, expected i64"},
      {wall_posts_with("created_at", 1.5), "invalid type: floating point `1.5`, expected i64"},
      {wall_posts_with("media_items", nullptr), "invalid type: Option value, expected a sequence"},
      {wall_posts_with("signature", OJson::binary({1})), "invalid type: byte array, expected a sequence"},
      {cbor(OJson{{"type", "wall_posts"}, {"posts", {{{"Post_Id", "p"}}}}, {"has_more", false}}),
       "missing field `post_id`"},
      {cbor(OJson{{"type", "wall_posts"}, {"posts", {OJson::array({"p", "a", "t", nullptr, "v", 1, 2, {1}})}}, {"has_more", false}}),
       "invalid length 8, expected struct WallPostData with 10 elements"},
      {cbor(OJson{{"type", "wall_posts"},
                  {"posts", {OJson::array({"p", "a", "t", nullptr, "v", 1, 2, {1}, 3, OJson::array(), 0})}},
                  {"has_more", false}}),
       "invalid length 11, expected 10 elements in sequence"},
      {media_with("width", 2147483648ll), "invalid value: integer `2147483648`, expected i32"},
      {media_with("sort_order", "0"), "invalid type: string \"0\", expected i32"},
      {wall_posts_with("media_items", OJson::array({OJson::array({"h", "i", "m", "f", 1, nullptr, nullptr, 0, 9})})),
       "invalid length 9, expected 8 elements in sequence"},
      {cbor(OJson{{"type", "wall_post_stored"}, {"post_id", OJson::binary({0xc3, 0x28})}}),
       "invalid value: byte array, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // One faulty element fails the whole response: in the case with two boards, the first is
    // complete and is still not returned.
    auto r = read_board_sync_response(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // Faults in the record's shape or values share the kind other, so only the message tells them
    // apart.
    EXPECT_EQ(r.error().kind, codec::CborErrorKind::other);
  }
  // CBOR-level faults keep their own kinds.
  auto half = read_board_sync_response(hex("a2 6474797065 6565 72726f72 6565 72726f72 f9 3c00"));
  // The value f9 3c00 is a half-precision float, 1.0, where a text is expected; the reader reports
  // the encoding as unsupported rather than a wrong type.
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().kind, codec::CborErrorKind::unsupported);
  const auto whole = serialize_board_sync_response(board_response::Error{"boom"});
  // Without the last byte, the head of "boom" still promises four bytes while only three follow.
  auto cut = read_board_sync_response(std::span(whole).first(whole.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, codec::CborErrorKind::unexpected_eof);
}

TEST(BoardRecordsReading, faulty_requests_fail_with_their_texts) {
  // Everything but the limit is valid, so the two limit cases differ only in that number.
  const auto wall_posts = [](const OJson& limit) {
    return cbor(OJson{{"type", "get_wall_posts"}, {"requester_peer_id", "a"}, {"author_peer_id", "b"},
                      {"since_lamport_clock", 0}, {"limit", limit}, {"timestamp", 1}, {"signature", {1}}});
  };
  // The limit is unsigned 32-bit: 4294967295 passes and 4294967296 does not. The submit_wall_post
  // array stops after nine values, before the required request_signature, and is refused; the
  // submit_post map without content_text decodes, because that field is optional.
  struct Case {
    std::vector<std::uint8_t> in;
    std::string error;  // empty: decodes
  } cases[] = {
      {wall_posts(4294967295u), ""},
      {wall_posts(4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {cbor(OJson{{"type", "List_boards"}}),
       "unknown variant `List_boards`, expected one of `list_boards`, `get_board_posts`, `submit_post`, "
       "`register_peer`, `delete_post`, `submit_wall_post`, `get_wall_posts`, `delete_wall_post`"},
      {cbor(OJson{{"type", "list_boards"}, {"requester_peer_id", "a"}, {"timestamp", 1}, {"signature", OJson::binary({1})}}),
       "invalid type: byte array, expected a sequence"},
      {cbor(OJson::array({"list_boards", "a", 1})),
       "invalid length 2, expected struct variant BoardSyncRequest::ListBoards with 3 elements"},
      {cbor(OJson{{"type", "submit_post"}, {"post_id", "p"}, {"board_id", "b"}, {"author_peer_id", "a"},
                  {"content_type", "text"}, {"lamport_clock", 1}, {"created_at", 1}}),
       "missing field `signature`"},
      {cbor(OJson{{"type", "submit_post"}, {"post_id", "p"}, {"board_id", "b"}, {"author_peer_id", "a"},
                  {"content_type", "text"}, {"lamport_clock", 1}, {"created_at", 1}, {"signature", {1}}}),
       ""},
      {cbor(OJson::array({"submit_wall_post", "a", "p", "t", nullptr, "v", 1, 2, {1}, 3})),
       "invalid length 9, expected struct variant BoardSyncRequest::SubmitWallPost with 11 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = read_board_sync_request(c.in);
    // For an input that should decode, only success is checked; the decoded values are compared in
    // the round-trip and lenient tests.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace ostrel::records
