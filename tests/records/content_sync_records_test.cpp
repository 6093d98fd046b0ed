// The content protocol's messages: their exact bytes, and what the readers
// accept and refuse, with the refusal texts.
#include <gtest/gtest.h>

#include <functional>

#include "src/records/content_sync_records.h"
#include "src/records/signed_record.h"
#include "tests/crypto/test_bytes.h"

namespace ostrel::records {
namespace {

using codec::CborErrorKind;
using codec::CborWriter;
using testing::hex;
using testing::hex_of;

using Entry = std::function<void(CborWriter&)>;

// The closure keeps a view of the key, not a copy, so the key has to outlive the Entry. The
// callers pass literals.
Entry kv(std::string_view key, std::function<void(CborWriter&)> value) {
  return [key, value](CborWriter& w) { w.key(key), value(w); };
}
// The value is held as a view too. An Entry made from a temporary std::string must therefore be
// run within the same full expression, as the cases below do by calling map_of around it.
Entry text(std::string_view key, std::string_view v) {
  return kv(key, [v](CborWriter& w) { w.text(v); });
}
// Puts the bytes straight into the output, past the encoder, so a test can use wrong types, wider
// heads than needed or values the writer would not produce. The closure owns its copy of the
// bytes. They should form one whole CBOR item, or the entries that follow are read out of step.
Entry raw(std::string_view key, std::vector<std::uint8_t> bytes) {
  return kv(key, [bytes](CborWriter& w) { w.buffer().insert(w.buffer().end(), bytes.begin(), bytes.end()); });
}

// The map head announces entries.size() pairs, so each Entry has to write one key and one value.
// Order and repeated keys are kept as given, which the duplicate and reordering cases rely on.
std::vector<std::uint8_t> map_of(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  w.map(entries.size());
  for (const auto& e : entries) e(w);
  return out;
}

// The values sit on the edges of CBOR's short integers: 0 and 23 take one byte, 24 becomes 18 18
// and 255 becomes 18 ff.
const std::vector<std::uint8_t> kSig = {0, 23, 24, 255};

// A complete fetch request. Tests change it by position: 0 type, 1 post_id, 2 include_media, 3
// requester_peer_id, 4 timestamp, 5 signature. Moving an entry here silently changes what those
// tests check.
std::vector<Entry> fetch_entries() {
  return {text("type", "fetch_post"), text("post_id", "p1"),
          kv("include_media", [](CborWriter& w) { w.boolean(true); }), text("requester_peer_id", "peer"),
          kv("timestamp", [](CborWriter& w) { w.int64(-5); }),
          kv("signature", [](CborWriter& w) { w.byte_array(kSig); })};
}

// A complete post, also edited by position: 1 is post_id, 4 content_text, 5 visibility and 6
// lamport_clock. The raw bytes 18 64 for created_at are the integer 100.
std::vector<Entry> post_entries() {
  return {text("type", "post"),          text("post_id", "p1"),
          text("author_peer_id", "a"),   text("content_type", "text"),
          text("content_text", "hello"), text("visibility", "public"),
          raw("lamport_clock", {0x07}),  raw("created_at", {0x18, 0x64}),
          kv("signature", [](CborWriter& w) { w.byte_array(kSig); })};
}

// Works on its own copy of the list. The index is not checked and must be below the size.
std::vector<Entry> with(std::vector<Entry> entries, std::size_t index, Entry replacement) {
  entries[index] = std::move(replacement);
  return entries;
}
// Later entries move down by one, so when two are removed the higher index goes first, as in
// removing 5 and then 1.
std::vector<Entry> without(std::vector<Entry> entries, std::size_t index) {
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
  return entries;
}

// An empty result means the bytes were accepted, so a malformed message that decodes by mistake
// shows up as "" against the expected text.
std::string request_error(const std::vector<std::uint8_t>& bytes) {
  auto r = decode_content_request(bytes);
  return r ? "" : r.error().message;
}
std::string response_error(const std::vector<std::uint8_t>& bytes) {
  auto r = decode_content_response(bytes);
  return r ? "" : r.error().message;
}

// The cursor entries are given out of order, "zz", "B", "A", so that a test can see them written
// sorted. The second summary adds media hashes and a time before the epoch.
content_response::Manifest sample_manifest() {
  return {"B",
          {{"p1", "B", 3, "text", false, {}, 100}, {"p2", "B", 9, "image", true, {"h1", "h2"}, -1}},
          true,
          {{"zz", 1}, {"B", 9}, {"A", 0}},
          1700000000,
          std::vector<std::uint8_t>(64, 7)};
}

TEST(ContentRecords, written_forms_are_the_canonical_bytes) {
  // a2 opens a map of two pairs. The word "error" comes twice because it is both the value of the
  // type tag and the name of the variant's one field.
  EXPECT_EQ(hex_of(encode_content_response(content_response::Error{"x"})),
            "a2" "6474797065" "656572726f72" "656572726f72" "6178");
  std::vector<std::uint8_t> summary;
  CborWriter w(summary);
  // All seven fields are written, even the empty hash list, which becomes the empty array 80. The
  // integer 100 needs the two bytes 18 64.
  write_signable(w, PostSummaryProto{"p1", "a", 7, "text", false, {}, 100});
  EXPECT_EQ(hex_of(summary),
            "a7" "67706f73745f6964" "627031" "6e617574686f725f706565725f6964" "6161" "6d6c616d706f72745f636c6f636b" "07"
            "6c636f6e74656e745f74797065" "6474657874" "696861735f6d65646961" "f4" "6c6d656469615f686173686573" "80"
            "6a637265617465645f6174" "1864");

  // CBOR stores a negative n as -1 - n, so the timestamp -1 is the single byte 20. The signature
  // comes last and is an array of integers: a two-byte head, 98 40, and 64 one-byte zeros make 66
  // bytes, or 132 hex digits.
  content_request::Manifest m{"A", {}, 50, -1, std::vector<std::uint8_t>(64, 0)};
  const auto bytes = encode_content_request(m);
  const std::string h = hex_of(bytes);
  EXPECT_NE(h.find("66637572736f72" "a0"), std::string::npos) << "empty cursor";
  EXPECT_NE(h.find("6974696d657374616d70" "20"), std::string::npos) << "timestamp -1";
  EXPECT_EQ(h.substr(h.size() - 132), "9840" + std::string(128, '0')) << "64 zero bytes take 66";
  // Four pairs match the message's fields without its signature, which cannot cover itself.
  EXPECT_EQ(hex_of(encode_signable(signable_of(m)).value()).substr(0, 2), "a4");

  content_request::FetchPost f{"p1", false, "A", 5, kSig};
  // 84 is the head of an array of four integers. A CBOR byte string would start with 44, and the
  // reader refuses that form for signatures.
  EXPECT_NE(hex_of(encode_content_request(f)).find("84" "00" "17" "1818" "18ff"), std::string::npos);

  // A post without text still writes the content_text key, with null (f6) as its value.
  content_response::Post p{"p1", "a", "text", std::nullopt, "contacts", 1, 2, kSig};
  EXPECT_NE(hex_of(encode_content_response(p)).find("6c636f6e74656e745f74657874" "f6"), std::string::npos);

  // Cursor entries in ascending byte order, in the wire map and the signed map alike.
  const auto manifest = hex_of(encode_content_response(sample_manifest()));
  const auto signed_map = hex_of(encode_signable(signable_of(sample_manifest())).value());
  // Three pairs: "A" with 0, "B" with 9, "zz" with 1. If the signed map used another order than
  // this one, a peer that rebuilds it to check the signature would get different bytes.
  const std::string cursor = "a3" "6141" "00" "6142" "09" "627a7a" "01";
  EXPECT_NE(manifest.find(cursor), std::string::npos);
  EXPECT_NE(signed_map.find(cursor), std::string::npos);
  EXPECT_EQ(signed_map.substr(0, 2), "a5");
}

TEST(ContentRecords, every_variant_reads_back_as_written) {
  // The values include the ends of the 64-bit ranges and empty signatures, so a reader that
  // narrows an integer or demands a signature of a certain length fails here.
  const ContentSyncRequest requests[] = {
      content_request::Manifest{"A", {{"B", 3}, {"C", UINT64_MAX}}, 1000, INT64_MIN, kSig},
      content_request::FetchPost{"p1", true, "A", INT64_MAX, {}},
      content_request::Deletions{"A", UINT64_MAX, -3, kSig},
  };
  for (const auto& r : requests) EXPECT_EQ(decode_content_request(encode_content_request(r)).value(), r);
  // The visibility "weird" has to survive the round trip: the reader passes on words it does not
  // know instead of refusing them.
  const ContentSyncResponse responses[] = {
      sample_manifest(),
      content_response::Manifest{"B", {}, false, {}, 0, {}},
      content_response::Post{"p1", "a", "text", "hi \xe2\x9c\x93", "weird", UINT64_MAX, -7, kSig},
      content_response::Post{"p1", "a", "text", std::nullopt, "public", 0, 0, kSig},
      content_response::Error{"Not found: Requester not in contacts"},
      content_response::Deletions{"B", {}, false},
      content_response::Deletions{"B", {{"p1", "B", 9, -1, kSig}, {"p2", "B", UINT64_MAX, 5, {}}}, true},
  };
  for (const auto& r : responses) EXPECT_EQ(decode_content_response(encode_content_response(r)).value(), r);
  // A deletion record is signed as the post deletion its author stored.
  const DeletionRecord d{"p1", "B", 9, 1700000000, kSig};
  EXPECT_EQ(encode_signable(signable_of(d)).value(),
            encode_signable(PostDeleteSignable{"p1", "B", 9, 1700000000}).value());
  // The signed map holds the three fields alone, with neither the type tag nor the signature.
  EXPECT_EQ(hex_of(encode_signable(signable_of(content_request::Deletions{"A", 2, 3, kSig})).value()),
            "a3" "717265717565737465725f706565725f6964" "6141" "6b73696e63655f636c6f636b" "02"
            "6974696d657374616d70" "03");
  // This form is plain text joined with colons, not CBOR. An empty post id leaves two colons side
  // by side, and the boolean is spelled out.
  EXPECT_EQ(fetch_request_text("A", "p1", true, -1), "fetch:A:p1:true:-1");
  EXPECT_EQ(fetch_request_text("A", "", false, 1700000000), "fetch:A::false:1700000000");
}

TEST(ContentRecords, lenient_layouts_decode_like_the_canonical_form) {
  const content_request::FetchPost expected{"p1", true, "peer", -5, kSig};
  auto tag_last = fetch_entries();
  // Moves the type tag from the front to the end, so the reader meets the fields before it knows
  // which variant they belong to and has to keep them until then.
  std::rotate(tag_last.begin(), tag_last.begin() + 1, tag_last.end());
  auto extra = fetch_entries();
  // The value of an unknown key is an array holding an empty map, so skipping it means stepping
  // over a nested item, not just one head.
  extra.push_back(kv("extra", [](CborWriter& w) { w.array(1), w.map(0); }));
  // Each layout must give the same request. In the array form, head 86 counts the tag and the five
  // fields in order. The timestamp byte 24 is -1 - 4 = -5, and the eight-byte head 3b with
  // argument 4 gives the same number.
  const std::vector<std::uint8_t> cases[] = {
      map_of(fetch_entries()),
      map_of(tag_last),
      map_of(extra),
      // Keys 0..4 name the fields by position; 9 names none.
      hex("a7 6474797065 6a66657463685f706f7374 00 627031 01 f5 02 6470656572 03 24 04 84 00 17 1818 18ff 09 f6"),
      hex("86 6a66657463685f706f7374 627031 f5 6470656572 24 84 00 17 1818 18ff"),
      // An eight-byte head for -5 and trailing bytes after the item.
      hex("a6 6474797065 6a66657463685f706f7374 67706f73745f6964 627031 6d696e636c7564655f6d65646961 f5 "
          "71726571756573746572 5f706565725f6964 6470656572 6974696d657374616d70 3b0000000000000004 "
          "697369676e6174757265 84 00 17 1818 18ff ff ff"),
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(hex_of(bytes));
    auto r = decode_content_request(bytes);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(std::get<content_request::FetchPost>(*r), expected);
  }
  // content_text absent or null is no text; a valid UTF-8 byte string is text.
  for (auto entries : {without(post_entries(), 4), with(post_entries(), 4, raw("content_text", {0xf6}))}) {
    EXPECT_EQ(std::get<content_response::Post>(decode_content_response(map_of(entries)).value()).content_text,
              std::nullopt);
  }
  // 46 is the head of a six-byte byte string, here holding the letters of "public".
  auto bytes_text = decode_content_response(map_of(with(post_entries(), 5, raw("visibility", hex("46 7075626c6963")))));
  EXPECT_EQ(std::get<content_response::Post>(bytes_text.value()).visibility, "public");
  // The cursor holds "a" twice, first with 3 and then with 7, and the last value wins; a repeated
  // message field is refused instead. The decoder also takes a limit of 1000000 and an empty
  // signature, so passing it says nothing about either being reasonable.
  auto cursor = decode_content_request(map_of({text("type", "manifest"), text("requester_peer_id", "A"),
                                               raw("cursor", hex("a2 6161 03 6161 07")), raw("limit", hex("1a000f4240")),
                                               raw("timestamp", {0x00}), raw("signature", {0x80})}));
  ASSERT_TRUE(cursor) << cursor.error().message;
  const auto& manifest = std::get<content_request::Manifest>(*cursor);
  EXPECT_EQ(manifest.cursor, (CursorMap{{"a", 7}}));
  EXPECT_EQ(manifest.limit, 1'000'000u);
  EXPECT_TRUE(manifest.signature.empty());
}

TEST(ContentRecords, malformed_requests_fail_with_their_texts) {
  // Texts are compared whole, so a changed word in a reader breaks a case. Array lengths are
  // counted without the tag: head 87 is reported as 6, and head 83 as 2. With post_id and
  // signature both gone, the earlier field is the one named. The short manifest cases show that a
  // bad value is reported before the fields still missing. The timestamp 2^63 is one above the
  // largest i64, and 129 bytes is one above the longest post id.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"two tags", map_of({text("type", "fetch_post"), text("type", "fetch_post")}), "duplicate field `type`"},
      {"no tag", map_of(without(fetch_entries(), 0)), "missing field `type`"},
      {"empty map", hex("a0"), "missing field `type`"},
      {"empty array", hex("80"), "missing field `type`"},
      {"capital tag", map_of(with(fetch_entries(), 0, text("type", "Manifest"))),
       "unknown variant `Manifest`, expected one of `manifest`, `fetch_post`, `deletions`"},
      {"integer message", hex("05"), "invalid type: integer `5`, expected internally tagged enum ContentSyncRequest"},
      {"array one too long", hex("87 6a66657463685f706f7374 627031 f5 6470656572 24 80 00"),
       "invalid length 6, expected 5 elements in sequence"},
      {"array too short", hex("83 6a66657463685f706f7374 627031 f5"),
       "invalid length 2, expected struct variant ContentSyncRequest::FetchPost with 5 elements"},
      {"post_id twice", map_of([] { auto e = fetch_entries(); e.push_back(text("post_id", "p2")); return e; }()),
       "duplicate field `post_id`"},
      {"no signature", map_of(without(fetch_entries(), 5)), "missing field `signature`"},
      {"no post_id nor signature", map_of(without(without(fetch_entries(), 5), 1)), "missing field `post_id`"},
      {"negative key", hex("a2 6474797065 6a66657463685f706f7374 20 f6"),
       "invalid type: integer `-1`, expected field identifier"},
      {"signature as bytes", map_of(with(fetch_entries(), 5, raw("signature", hex("43010203")))),
       "invalid type: byte array, expected a sequence"},
      {"signature byte 256", map_of(with(fetch_entries(), 5, raw("signature", hex("81 190100")))),
       "invalid value: integer `256`, expected u8"},
      {"include_media 1", map_of(with(fetch_entries(), 2, raw("include_media", {0x01}))),
       "invalid type: integer `1`, expected a boolean"},
      {"timestamp 2^63", map_of(with(fetch_entries(), 4, raw("timestamp", hex("1b8000000000000000")))),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"timestamp 1.5", map_of(with(fetch_entries(), 4, raw("timestamp", hex("fb3ff8000000000000")))),
       "invalid type: floating point `1.5`, expected i64"},
      {"post_id invalid utf-8 bytes", map_of(with(fetch_entries(), 1, raw("post_id", hex("42ff01")))),
       "invalid value: byte array, expected a string"},
      {"post_id of 129 bytes", map_of(with(fetch_entries(), 1, text("post_id", std::string(129, 'p')))),
       "invalid length 129, expected a post id of at most 128 bytes"},
      {"limit 2^32",
       map_of({text("type", "manifest"), raw("limit", hex("1b0000000100000000"))}),
       "invalid value: integer `4294967296`, expected u32"},
      {"limit -1", map_of({text("type", "manifest"), raw("limit", {0x20})}), "invalid value: integer `-1`, expected u32"},
      {"cursor key 5", map_of({text("type", "manifest"), raw("cursor", hex("a1 05 01"))}),
       "invalid type: integer `5`, expected a string"},
      {"cursor not a map", map_of({text("type", "manifest"), raw("cursor", hex("80"))}),
       "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_error(c.bytes), c.error);
  }
}

TEST(ContentRecords, malformed_responses_fail_with_their_texts) {
  // The array rule is the same here: head 88 holds the tag and seven fields, so the text says 7
  // where 8 are expected. The post id limit also applies to ids inside the posts and deletions
  // lists. Sender text quoted in an error is cut: 253 characters plus the three-byte ellipsis make
  // 256 bytes, so a 5000-character tag cannot flood a log.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"media_data tag", map_of({text("type", "media_data")}),
       "unknown variant `media_data`, expected one of `manifest`, `post`, `error`, `deletions`"},
      {"posts tag", map_of({text("type", "posts")}),
       "unknown variant `posts`, expected one of `manifest`, `post`, `error`, `deletions`"},
      {"content_text 5", map_of(with(post_entries(), 4, raw("content_text", {0x05}))),
       "invalid type: integer `5`, expected a string"},
      {"visibility null", map_of(with(post_entries(), 5, raw("visibility", {0xf6}))),
       "invalid type: Option value, expected a string"},
      {"lamport_clock -1", map_of(with(post_entries(), 6, raw("lamport_clock", {0x20}))),
       "invalid value: integer `-1`, expected u64"},
      {"error array without its field", hex("81 656572726f72"),
       "invalid length 0, expected struct variant ContentSyncResponse::Error with 1 element"},
      {"error array too long", hex("83 656572726f72 6178 6179"), "invalid length 2, expected 1 element in sequence"},
      {"posts element is a text", map_of({text("type", "manifest"), raw("posts", hex("81 6178"))}),
       "invalid type: string \"x\", expected struct PostSummaryProto"},
      {"summary without created_at",
       map_of({text("type", "manifest"),
               raw("posts", hex("81 a6 67706f73745f6964 627031 6e617574686f725f706565725f6964 6161 "
                                "6d6c616d706f72745f636c6f636b 07 6c636f6e74656e745f74797065 6474657874 "
                                "696861735f6d65646961 f4 6c6d656469615f686173686573 80"))}),
       "missing field `created_at`"},
      {"media hash not a text",
       map_of({text("type", "manifest"), raw("posts", hex("81 a1 6c6d656469615f686173686573 81 07"))}),
       "invalid type: integer `7`, expected a string"},
      {"post array form one short", hex("88 64706f7374 627031 6161 6474657874 f6 667075626c6963 07 1864"),
       "invalid length 7, expected struct variant ContentSyncResponse::Post with 8 elements"},
      {"post id of 129 bytes", map_of(with(post_entries(), 1, text("post_id", std::string(129, 'p')))),
       "invalid length 129, expected a post id of at most 128 bytes"},
      {"listed post id of a megabyte",
       map_of({text("type", "manifest"),
               kv("posts", [](CborWriter& w) { w.array(1), w.map(1), w.key("post_id"), w.text(std::string(1 << 20, 'p')); })}),
       "invalid length 1048576, expected a post id of at most 128 bytes"},
      {"deleted post id of 129 bytes",
       map_of({text("type", "deletions"),
               kv("deletions", [](CborWriter& w) { w.array(1), w.map(1), w.key("post_id"), w.text(std::string(129, 'd')); })}),
       "invalid length 129, expected a post id of at most 128 bytes"},
      {"a long tag shows cut", map_of({text("type", std::string(5000, 't'))}),
       "unknown variant `" + std::string(253, 't') + "…`, expected one of `manifest`, `post`, `error`, `deletions`"},
      {"a long text shows cut", map_of({text("type", "manifest"), text("posts", std::string(5000, 'x'))}),
       "invalid type: string \"" + std::string(253, 'x') + "…\", expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(response_error(c.bytes), c.error);
  }
}

TEST(ContentRecords, cbor_faults_fail_with_their_kinds) {
  // The same bytes go to both decoders and must give the same kind. A cut fetch_post message has a
  // tag the response decoder does not know, yet it has to report the end of input, so the CBOR
  // fault takes precedence over the unknown tag. An unsupported value counts even under a key that
  // would be skipped. The two huge counts have almost nothing behind them and must end as missing
  // input, so memory must not be reserved from an announced count.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    CborErrorKind kind;
  } cases[] = {
      {"empty stream", {}, CborErrorKind::unexpected_eof},
      {"cut inside the item", [] { auto b = map_of(fetch_entries()); b.pop_back(); return b; }(),
       CborErrorKind::unexpected_eof},
      {"half float in an unknown entry", map_of([] { auto e = fetch_entries(); e.push_back(raw("x", hex("f93c00"))); return e; }()),
       CborErrorKind::unsupported},
      {"tagged value", map_of(with(fetch_entries(), 4, raw("timestamp", hex("c249010000000000000000")))),
       CborErrorKind::unsupported},
      {"map announcing 2^32 entries", hex("ba ffffffff 6474797065"), CborErrorKind::unexpected_eof},
      {"array announcing 2^64-1 items", hex("a2 6474797065 656572726f72 656572726f72 9b ffffffffffffffff 00"),
       CborErrorKind::unexpected_eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = decode_content_request(c.bytes);
    auto resp = decode_content_response(c.bytes);
    // Both results are checked before either error is read, since error() on a success is not
    // valid to use.
    ASSERT_FALSE(req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(req.error().kind, c.kind);
    EXPECT_EQ(resp.error().kind, c.kind);
  }
}

// The post's summary gives its id alone, and the manifest's gives the number of posts instead of
// the list. A field added to either summary would reach the logs, so text and signatures have to
// stay out of it.
TEST(ContentRecords, log_summaries_carry_no_text_or_signature) {
  const content_response::Post p{"p1", "a", "text", "secret words", "public", 1, 2, kSig};
  EXPECT_EQ(content_response_summary(p), "Post { post_id: \"p1\" }");
  EXPECT_EQ(content_response_tag(p), "post");
  EXPECT_EQ(content_response_summary(sample_manifest()), "Manifest { responder_peer_id: \"B\", posts: 2 }");
}

}  // namespace
}  // namespace ostrel::records
