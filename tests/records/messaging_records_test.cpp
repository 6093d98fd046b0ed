/*
 * Checks the messaging records at two layers: an envelope with a type and payload bytes, and the
 * tagged record (message, ack or edit) that is decoded from bytes of its own. Encoding is compared
 * with literal hex and with round trips. The record decoder is tolerant about shape, so one test
 * feeds it unusual but accepted maps and arrays, and others check the kind and text of each
 * refusal. Most of those inputs come from MapBuilder, which writes a map entry by entry, or from a
 * valid encoding with some bytes changed.
 */
#include "src/records/messaging_records.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "src/codec/cbor_writer.h"
#include "src/codec/peer_text.h"
#include "src/records/messaging_message_decoder.h"
#include "src/records/signed_record.h"
#include "tests/crypto/test_bytes.h"

namespace ostrel::records {
namespace {

using testing::hex;
using testing::hex_of;
using Bytes = std::vector<std::uint8_t>;
using Kind = MessageDecodeError::Kind;
using codec::kMaxPeerTextBytes;

// The content bytes 0, 23, 24 and 255 lie on both sides of the point where CBOR needs a second
// byte. The reply id is absent and the timestamp negative, so null and signed values are covered
// too.
DirectMessage sample_message() {
  return DirectMessage{"m1", "c1", "alice", "bob", {0, 23, 24, 255}, "text", std::nullopt, 7, 9, -1,
                       Bytes(64, 200)};
}

// ---- encoding ----

TEST(MessagingEncoding, envelope_and_response_have_the_documented_bytes) {
  // Reads as a2 (two entries), a 12-character key with "message", then "payload" as 83, an array
  // of three. 00 and 17 stand for themselves, and c8 needs the prefix 18.
  EXPECT_EQ(hex_of(encode_messaging_request(MessagingRequest{"message", {0x00, 0x17, 0xc8}})),
            "a26c6d6573736167655f74797065676d657373616765677061796c6f6164830017" "18c8");
  // An absent error is written as its key with f6 (null), so the response keeps three entries.
  EXPECT_EQ(hex_of(encode_messaging_response(MessagingResponse{true, "m1", std::nullopt})),
            "a36773756363657373f56a6d6573736167655f6964626d31656572726f72f6");
}

TEST(MessagingEncoding, direct_message_writes_every_field_in_shortest_form) {
  const std::string h = hex_of(encode_messaging_message(sample_message()));
  EXPECT_EQ(h.substr(0, 28), "ac" "6474797065" "676d657373616765");  // 12 entries, type first
  EXPECT_NE(h.find("687265706c795f746f" "f6"), std::string::npos);     // reply_to: null
  EXPECT_NE(h.find("6974696d657374616d70" "20"), std::string::npos);   // timestamp -1
  // 84 is the head for four elements. 23 still fits in one byte (17), while 24 becomes 18 18 and
  // 255 becomes 18 ff.
  EXPECT_NE(h.find("84" "00" "17" "1818" "18ff"), std::string::npos);  // bytes 0, 23, 24, 255
  EXPECT_NE(h.find("697369676e6174757265" "9840" "18c8"), std::string::npos);
}

TEST(MessagingEncoding, edit_and_ack_records_round_trip_through_the_decoder) {
  const MessagingMessage records[] = {
      sample_message(),
      MessageAck{"m1", "c1", "bob", AckStatus::Read, 100, Bytes(64, 3)},
      EditMessage{"m1", {1, 2, 3}, 4, 100},
  };
  for (const auto& r : records) {
    // Names the failing record by its tag, since the loop runs over three different types.
    SCOPED_TRACE(std::string(messaging_message_tag(r)));
    auto back = decode_messaging_message(encode_messaging_message(r));
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(*back, r);
  }
  const std::string edit = hex_of(encode_messaging_message(EditMessage{"m1", {1}, 4, 100}));
  EXPECT_EQ(edit.substr(0, 2), "a5");  // the tag and four fields
}

TEST(MessagingEncoding, stored_signable_gives_back_the_message_byte_for_byte) {
  const auto m = sample_message();
  // The signature is not taken from the stored bytes but handed over beside them below. Comparing
  // encodings instead of structs shows that a rebuilt message would go out with the same bytes.
  auto stored = encode_signable(signable_of(m)).value();
  auto back = decode_direct_message_signable(stored).value();
  EXPECT_EQ(encode_messaging_message(direct_message_from(back, m.signature)), encode_messaging_message(m));
}

// ---- the inner decoder ----

// A map written entry by entry.
struct MapBuilder {
  Bytes out;
  // Writes into `out`, so `out` has to be declared first. A copied builder would have a writer
  // still tied to the old buffer, so use a builder in place and take `out` at the end.
  codec::CborWriter w{out};
  // The count goes out before any entry and is not checked later. It has to match the calls that
  // follow, unless a case wants a broken map.
  explicit MapBuilder(std::uint64_t entries) { w.map(entries); }
  // Returns the builder itself so that calls can be chained, and entries land in call order.
  MapBuilder& text(std::string_view k, std::string_view v) { return w.key(k), w.text(v), *this; }
  MapBuilder& uint(std::string_view k, std::uint64_t v) { return w.key(k), w.uint(v), *this; }
  MapBuilder& bytes(std::string_view k, const Bytes& v) { return w.key(k), w.byte_array(v), *this; }
  // Puts ready-made bytes behind the key, for values the other methods do not write, such as tags,
  // byte strings or bad UTF-8.
  MapBuilder& raw(std::string_view k, const Bytes& v) {
    w.key(k);
    out.insert(out.end(), v.begin(), v.end());
    return *this;
  }
};

// A valid edit record by default. The tag can be replaced to test unknown ones while the rest
// stays valid.
Bytes edit_map(std::string_view tag = "edit_message") {
  return MapBuilder(5).text("type", tag).text("message_id", "m1").bytes("new_content_encrypted", {1}).uint(
      "nonce_counter", 2).uint("edited_at", 3).out;
}

TEST(MessagingDecoder, accepts_the_tolerated_shapes) {
  struct Case {
    const char* name;
    Bytes input;
  };
  // An ack written with its tag last, keys by position and as byte strings, an unknown key.
  MapBuilder ack_any_order(8);
  ack_any_order.text("status", "delivered").uint("timestamp", 5).bytes("signature", Bytes(64, 1));
  // Positions count the record's own fields without the tag, so 0 is the message id.
  ack_any_order.w.uint(0), ack_any_order.w.text("m1");                    // message_id by position
  // 4f is a byte string of 15 bytes, the length of the name that follows.
  ack_any_order.out.push_back(0x4f);                                      // conversation_id as a byte-string key
  ack_any_order.out.insert(ack_any_order.out.end(), {'c', 'o', 'n', 'v', 'e', 'r', 's', 'a', 't', 'i', 'o', 'n', '_',
                                                     'i', 'd'});
  ack_any_order.w.text("c1");
  // The extra value is the map {"a": 1}, to be skipped whole. With the type last, the fields come
  // before the decoder knows which record they belong to. This is the eighth entry, as the head
  // announced.
  ack_any_order.text("peer_id", "bob").raw("extra", hex("a1616101")).text("type", "ack");

  Bytes indefinite = hex("bf");
  auto body = edit_map();
  // Leaves out the first byte, the one-byte head for five entries, since bf has taken its place.
  indefinite.insert(indefinite.end(), body.begin() + 1, body.end());
  indefinite.push_back(0xff);

  Bytes array_form;
  {
    codec::CborWriter w(array_form);
    // The tag comes first, then the four fields in the order of the struct, without keys.
    w.array(5), w.text("edit_message"), w.text("m1"), w.byte_array(Bytes{1}), w.uint(2), w.int64(3);
  }
  Bytes direct_undefined_reply;
  {
    auto m = sample_message();
    direct_undefined_reply = encode_messaging_message(m);
    // reply_to: null -> undefined
    const auto key = hex("687265706c795f746f" "f6");
    // The match is ten bytes: the key's head, its eight letters and the null. The last one is
    // therefore the value to overwrite. This relies on the encoder writing an absent reply id as
    // an explicit null.
    auto it = std::search(direct_undefined_reply.begin(), direct_undefined_reply.end(), key.begin(), key.end());
    *(it + static_cast<std::ptrdiff_t>(key.size()) - 1) = 0xf7;
  }
  Bytes trailing = edit_map();
  // ff would end an indefinite map, but this map has a fixed count and is already complete, so the
  // byte is left unread.
  trailing.push_back(0xff);

  const Case cases[] = {
      {"ack in any order", ack_any_order.out},
      {"indefinite map", indefinite},
      {"array form", array_form},
      {"reply_to undefined", direct_undefined_reply},
      {"bytes after the record", trailing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_messaging_message(c.input);
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
  }
  // Success alone would not show that the odd keys reached the right fields, so the byte-string
  // key's value is checked here.
  auto ack = decode_messaging_message(ack_any_order.out).value();
  EXPECT_EQ(std::get<MessageAck>(ack).conversation_id, "c1");
  EXPECT_FALSE(std::get<DirectMessage>(decode_messaging_message(direct_undefined_reply).value()).reply_to);
}

TEST(MessagingDecoder, refuses_with_the_rule_that_failed) {
  struct Case {
    const char* name;
    Bytes input;
    Kind kind;
    const char* text;  // a part of the description
  };
  auto direct = encode_messaging_message(sample_message());
  // The map head and the type entry take 14 bytes, so the input stops six bytes into the next
  // entry. That has to count as an early end, not as a missing field.
  Bytes cut(direct.begin(), direct.begin() + 20);
  Bytes byte_string_content = MapBuilder(5)
                                  .text("type", "edit_message")
                                  .text("message_id", "m1")
                                  .raw("new_content_encrypted", hex("4101"))
                                  .uint("nonce_counter", 2)
                                  .uint("edited_at", 3)
                                  .out;
  // Six entries are announced and written, so the map is complete and only the signature is
  // missing.
  Bytes no_signature = MapBuilder(6)
                           .text("type", "ack")
                           .text("message_id", "m1")
                           .text("conversation_id", "c")
                           .text("peer_id", "p")
                           .text("status", "read")
                           .uint("timestamp", 1)
                           .out;
  Bytes seen = MapBuilder(7)
                   .text("type", "ack")
                   .text("message_id", "m1")
                   .text("conversation_id", "c")
                   .text("peer_id", "p")
                   .text("status", "seen")
                   .uint("timestamp", 1)
                   .bytes("signature", {})
                   .out;
  // The head counts both ids. Their values differ, and the decoder must refuse instead of picking
  // one.
  Bytes twice = MapBuilder(6)
                    .text("type", "edit_message")
                    .text("message_id", "m1")
                    .text("message_id", "m2")
                    .bytes("new_content_encrypted", {1})
                    .uint("nonce_counter", 2)
                    .uint("edited_at", 3)
                    .out;
  // 81 19 01 00 is an array with the single element 256, one past the largest byte.
  Bytes big_byte = MapBuilder(5)
                       .text("type", "edit_message")
                       .text("message_id", "m1")
                       .raw("new_content_encrypted", hex("81190100"))
                       .uint("nonce_counter", 2)
                       .uint("edited_at", 3)
                       .out;
  // 20 is -1, which an unsigned counter cannot hold.
  Bytes negative_counter = MapBuilder(5)
                               .text("type", "edit_message")
                               .text("message_id", "m1")
                               .bytes("new_content_encrypted", {1})
                               .raw("nonce_counter", hex("20"))
                               .uint("edited_at", 3)
                               .out;
  // c0 puts tag 0 around the text "m1". The text alone would be valid, so the tag is what gets
  // refused.
  Bytes tagged_value = MapBuilder(5)
                           .text("type", "edit_message")
                           .raw("message_id", hex("c0626d31"))
                           .bytes("new_content_encrypted", {1})
                           .uint("nonce_counter", 2)
                           .uint("edited_at", 3)
                           .out;
  Bytes bool_key = edit_map();
  // Raises the count from five to six to cover the pair added next: the key true (f5) with the
  // value 1. Unknown text keys are skipped, but a key of this type is an error.
  bool_key[0] = 0xa6;
  bool_key.insert(bool_key.end(), {0xf5, 0x01});
  Bytes short_array;
  // Each temporary writer appends to the same vector, so the three lines form one array of two
  // items: the tag and the id.
  codec::CborWriter(short_array).array(2);
  codec::CborWriter(short_array).text("edit_message");
  codec::CborWriter(short_array).text("m1");
  // Each 81 opens an array of one element, so this nests 300 deep and never reaches an inner
  // value. The depth limit has to stop the decoder before it runs into the end of the input, and
  // it applies although the value sits under an unknown key.
  Bytes deep(300, 0x81);
  // c3 starts a two-byte character, but 28 cannot continue one. The length is right, so only the
  // UTF-8 check can catch it.
  Bytes bad_utf8 = MapBuilder(5)
                       .text("type", "edit_message")
                       .raw("message_id", hex("62c328"))
                       .bytes("new_content_encrypted", {1})
                       .uint("nonce_counter", 2)
                       .uint("edited_at", 3)
                       .out;

  const Case cases[] = {
      {"payload cut short", cut, Kind::Eof, "end of input"},
      {"not a map", hex("01"), Kind::Semantic, "invalid type"},
      {"tag with wrong case", edit_map("Edit_message"), Kind::Semantic, "unknown variant `Edit_message`"},
      {"no tag", MapBuilder(1).text("message_id", "m").out, Kind::Semantic, "missing field `type`"},
      {"bytes as a byte string", byte_string_content, Kind::Semantic, "invalid type: byte string"},
      {"missing signature", no_signature, Kind::Semantic, "missing field `signature`"},
      {"unknown status", seen, Kind::Semantic, "unknown variant `seen`"},
      {"field twice", twice, Kind::Semantic, "duplicate field `message_id`"},
      {"byte above 255", big_byte, Kind::Semantic, "invalid value"},
      {"negative unsigned", negative_counter, Kind::Semantic, "invalid value"},
      {"tagged value", tagged_value, Kind::Semantic, "tag"},
      {"boolean key", bool_key, Kind::Semantic, "invalid type: boolean"},
      {"array too short", short_array, Kind::Semantic, "invalid length 2"},
      {"nesting too deep", [&] { Bytes d = MapBuilder(1).raw("x", deep).out; return d; }(), Kind::Depth, ""},
      {"invalid UTF-8 text", bad_utf8, Kind::Syntax, "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_messaging_message(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    // An empty expected text is found in any description, so the depth case checks only the kind.
    EXPECT_NE(r.error().describe().find(c.text), std::string::npos) << r.error().describe();
  }
}

// A message id past its format's 128 bytes is refused in every record that
// names one; a long text of the peer shows cut in the description.
TEST(MessagingDecoder, refuses_overlong_ids_and_cuts_what_it_quotes) {
  auto direct = [](std::string id, std::optional<std::string> reply_to) {
    DirectMessage m = sample_message();
    m.message_id = std::move(id);
    m.reply_to = std::move(reply_to);
    return encode_messaging_message(m);
  };
  auto edit = [](std::string id) {
    return encode_messaging_message(EditMessage{std::move(id), {1}, 2, 3});
  };
  auto ack = [](std::string id) {
    return encode_messaging_message(MessageAck{std::move(id), "c", "p", AckStatus::Read, 1, Bytes(64, 1)});
  };
  // Exactly at the limit, which must still be accepted, for the reply id as well as the message
  // id. One character more is refused below.
  const std::string longest(kMaxRecordIdBytes, 'i');
  EXPECT_TRUE(decode_messaging_message(direct(longest, longest)));
  EXPECT_TRUE(decode_messaging_message(edit(longest)));
  EXPECT_TRUE(decode_messaging_message(ack(longest)));

  struct Case {
    const char* name;
    Bytes input;
    std::string text;
  };
  // A refused id is described by its length alone, so the error stays short even for a million
  // control characters.
  const std::string megabyte(1'000'000, '\x01');
  // For the long tag the description does quote the input. The ellipsis takes three bytes in
  // UTF-8, so the cut keeps kMaxPeerTextBytes - 3 letters and the quoted part comes to the limit
  // exactly.
  const Case cases[] = {
      {"message id", direct(longest + "i", std::nullopt),
       "invalid length 129, expected at most 128 bytes for field `message_id`"},
      {"megabyte id", direct(megabyte, std::nullopt),
       "invalid length 1000000, expected at most 128 bytes for field `message_id`"},
      {"reply id", direct("m1", longest + "r"), "invalid length 129, expected at most 128 bytes for field `reply_to`"},
      {"edited id", edit(megabyte), "invalid length 1000000, expected at most 128 bytes for field `message_id`"},
      {"acknowledged id", ack(longest + "a"), "invalid length 129, expected at most 128 bytes for field `message_id`"},
      {"long tag", edit_map(std::string(4000, 't')),
       "unknown variant `" + std::string(kMaxPeerTextBytes - 3, 't') +
           "…`, expected one of `message`, `ack`, `edit_message`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_messaging_message(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Semantic);
    EXPECT_EQ(r.error().describe(), c.text);
  }
}

// ---- the strict envelope ----

TEST(MessagingEnvelope, reads_only_well_formed_envelopes_and_responses) {
  // The envelope does not judge the type: an unknown one passes with its payload intact, and
  // refusing it is left to the caller.
  Bytes other_type = encode_messaging_request(MessagingRequest{"anything", {1, 2}});
  EXPECT_EQ(decode_messaging_request(other_type).value().payload, (Bytes{1, 2}));

  // The payload has to be an array of numbers; the same two bytes as a byte string (42 01 02) are
  // refused.
  Bytes byte_string_payload = MapBuilder(2).text("message_type", "message").raw("payload", hex("420102")).out;
  EXPECT_FALSE(decode_messaging_request(byte_string_payload));
  EXPECT_FALSE(decode_messaging_request(MapBuilder(1).bytes("payload", {1}).out));

  // f4 is false. Only the success flag is required, so a map with nothing else decodes, and the
  // two optionals stay empty.
  auto bare = decode_messaging_response(MapBuilder(1).raw("success", hex("f4")).out);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->message_id);
  EXPECT_FALSE(bare->error);
  EXPECT_FALSE(decode_messaging_response(MapBuilder(1).text("error", "x").out));
  EXPECT_EQ(debug_text(MessagingResponse{false, "m1", "no"}),
            R"(MessagingResponse { success: false, message_id: Some("m1"), error: Some("no") })");

  // An answer naming an overlong message id is refused; a long error shows cut.
  auto answer = [](std::string id) {
    return encode_messaging_response(MessagingResponse{false, std::move(id), "no"});
  };
  EXPECT_TRUE(decode_messaging_response(answer(std::string(kMaxRecordIdBytes, 'm'))));
  auto overlong = decode_messaging_response(answer(std::string(kMaxRecordIdBytes + 1, 'm')));
  ASSERT_FALSE(overlong);
  EXPECT_EQ(overlong.error().message, "invalid length 129, expected at most 128 bytes for field `message_id`");
  // Building the text from a 70,000-byte error shows that the cut is made when the response is
  // printed, under the same limit as quoted tags.
  EXPECT_EQ(debug_text(MessagingResponse{false, std::nullopt, std::string(70'000, 'e')}),
            "MessagingResponse { success: false, message_id: None, error: Some(\"" +
                std::string(kMaxPeerTextBytes - 3, 'e') + "…\") }");
}

}  // namespace
}  // namespace ostrel::records
