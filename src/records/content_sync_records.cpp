/*
 * Converts content sync requests and responses between their C++ variants and CBOR bytes, and
 * derives from them the values to be signed and short descriptions. Encoding finds the alternative
 * held and writes it as one map, tag first. Decoding parses the bytes into a value tree, splits
 * off the tag, then fills a local struct through a table of field readers; an error at any of
 * these steps is returned and the half-filled struct is dropped. The tag tables tie the parts
 * together, since the decoders branch on positions in them. Signatures are carried here but not
 * verified.
 */
#include "src/records/content_sync_records.h"

#include <fmt/format.h>

namespace ostrel::records {
namespace {

using codec::CborDecodeResult;
using codec::CborDecodeStatus;
using codec::CborRecordField;
using codec::CborValue;
using codec::CborWriter;

// decode_content_request branches on positions in this table: 0 is manifest, 2 is deletions, and
// what remains is read as fetch_post. Reordering the entries without changing those branches would
// read a body with the wrong field list.
constexpr std::string_view kRequestVariants[] = {"manifest", "fetch_post", "deletions"};
// The positions serve twice: decode_content_response branches on them, and content_response_tag
// looks them up with the variant's own index(). The alternatives of ContentSyncResponse must
// therefore stand in this same order.
constexpr std::string_view kResponseVariants[] = {"manifest", "post", "error", "deletions"};

// A field reader that stores the value taken by `reader` into `out`.
template <class T, class Reader>
std::function<CborDecodeStatus(const CborValue&)> into(T& out, Reader reader) {
  // The closure holds a reference to the target but its own copy of the reader, so it must not
  // outlive the struct being filled. The target is assigned only after a successful read; on an
  // error it keeps its earlier value.
  return [&out, reader](const CborValue& v) -> CborDecodeStatus {
    auto r = reader(v);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  };
}

// A post id: a text of at most kMaxRecordIdBytes.
CborDecodeResult<std::string> cbor_as_post_id(const CborValue& v) {
  auto text = codec::cbor_as_text(v);
  if (!text) return text.error();
  // The limit counts bytes, not characters, and an id of exactly kMaxRecordIdBytes passes. The
  // encoders do not apply it, so a longer id can be written here but is refused when read back.
  if (text->size() > kMaxRecordIdBytes) {
    return codec::cbor_length_error(text->size(), fmt::format("a post id of at most {} bytes", kMaxRecordIdBytes));
  }
  return text;
}

// Fills one post summary from a map or an array of its fields. The table order matters, because
// array form and positional keys are matched by position. The count in the error text is written
// by hand and has to follow the number of entries, seven here.
CborDecodeStatus read_summary(const CborValue& v, PostSummaryProto& s) {
  CborRecordField fields[] = {
      {"post_id", false, into(s.post_id, cbor_as_post_id)},
      {"author_peer_id", false, into(s.author_peer_id, codec::cbor_as_text)},
      {"lamport_clock", false, into(s.lamport_clock, codec::cbor_as_u64)},
      {"content_type", false, into(s.content_type, codec::cbor_as_text)},
      {"has_media", false, into(s.has_media, codec::cbor_as_bool)},
      {"media_hashes", false, into(s.media_hashes, codec::cbor_as_text_list)},
      {"created_at", false, into(s.created_at, codec::cbor_as_i64)},
  };
  return codec::read_cbor_value_record(v, {"struct PostSummaryProto", "struct PostSummaryProto with 7 elements"},
                                       fields);
}

// Builds the reader for a list of summaries. It appends to the vector without clearing it, so the
// caller passes one that is still empty, as decode_content_response does with its fresh Manifest.
std::function<CborDecodeStatus(const CborValue&)> summaries_into(std::vector<PostSummaryProto>& out) {
  return [&out](const CborValue& v) -> CborDecodeStatus {
    return codec::cbor_for_each_element(v, [&out](const CborValue& e) -> CborDecodeStatus {
      // A new summary for each element keeps values of one post from leaking into the next, and it
      // joins the list only once it has been read in full.
      PostSummaryProto s;
      if (auto r = read_summary(e, s); !r) return r.error();
      out.push_back(std::move(s));
      return {};
    });
  };
}

// Fills one deletion record. The five entries stand in the order in which encode_content_response
// writes them, which keeps positional reading in step with the writer.
CborDecodeStatus read_deletion(const CborValue& v, DeletionRecord& d) {
  CborRecordField fields[] = {
      {"post_id", false, into(d.post_id, cbor_as_post_id)},
      {"author_peer_id", false, into(d.author_peer_id, codec::cbor_as_text)},
      {"lamport_clock", false, into(d.lamport_clock, codec::cbor_as_u64)},
      {"deleted_at", false, into(d.deleted_at, codec::cbor_as_i64)},
      {"signature", false, into(d.signature, codec::cbor_as_byte_vector)},
  };
  return codec::read_cbor_value_record(v, {"struct DeletionRecord", "struct DeletionRecord with 5 elements"}, fields);
}

// The counterpart of summaries_into for deletion records: it appends too, and a record that fails
// to read is not added and its error is passed on.
std::function<CborDecodeStatus(const CborValue&)> deletions_into(std::vector<DeletionRecord>& out) {
  return [&out](const CborValue& v) -> CborDecodeStatus {
    return codec::cbor_for_each_element(v, [&out](const CborValue& e) -> CborDecodeStatus {
      DeletionRecord d;
      if (auto r = read_deletion(e, d); !r) return r.error();
      out.push_back(std::move(d));
      return {};
    });
  };
}

}  // namespace

// Writes one request as a map of definite size. The comma expressions guarantee that a key is
// written before its value.
std::vector<std::uint8_t> encode_content_request(const ContentSyncRequest& request) {
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  if (auto* m = std::get_if<content_request::Manifest>(&request)) {
    // The size counts the tag as well: "type" plus five fields makes 6. A field added below
    // without raising it would leave a surplus pair outside the map and make the bytes unreadable
    // as one message.
    w.map(6);
    w.key("type"), w.text("manifest");
    w.key("requester_peer_id"), w.text(m->requester_peer_id);
    w.key("cursor"), w.text_u64_map(m->cursor);
    w.key("limit"), w.uint(m->limit);
    w.key("timestamp"), w.int64(m->timestamp);
    w.key("signature"), w.byte_array(m->signature);
    return out;
  }
  if (auto* d = std::get_if<content_request::Deletions>(&request)) {
    w.map(5);
    w.key("type"), w.text("deletions");
    w.key("requester_peer_id"), w.text(d->requester_peer_id);
    w.key("since_clock"), w.uint(d->since_clock);
    w.key("timestamp"), w.int64(d->timestamp);
    w.key("signature"), w.byte_array(d->signature);
    return out;
  }
  // FetchPost is taken as the one alternative left. If the variant gained another without a branch
  // above, std::get would throw std::bad_variant_access here.
  const auto& f = std::get<content_request::FetchPost>(request);
  w.map(6);
  w.key("type"), w.text("fetch_post");
  w.key("post_id"), w.text(f.post_id);
  w.key("include_media"), w.boolean(f.include_media);
  w.key("requester_peer_id"), w.text(f.requester_peer_id);
  w.key("timestamp"), w.int64(f.timestamp);
  w.key("signature"), w.byte_array(f.signature);
  return out;
}

std::vector<std::uint8_t> encode_content_response(const ContentSyncResponse& response) {
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  if (auto* m = std::get_if<content_response::Manifest>(&response)) {
    w.map(7);
    w.key("type"), w.text("manifest");
    w.key("responder_peer_id"), w.text(m->responder_peer_id);
    // The array head announces the number of summaries, so exactly one item per post has to follow
    // before the next key.
    w.key("posts"), w.array(m->posts.size());
    // Summaries are written by write_signable and not field by field here, so a change to that
    // function changes the bytes of this response too. Its output has to stay readable by
    // read_summary.
    for (const auto& p : m->posts) write_signable(w, p);
    w.key("has_more"), w.boolean(m->has_more);
    w.key("next_cursor"), w.text_u64_map(m->next_cursor);
    w.key("timestamp"), w.int64(m->timestamp);
    w.key("signature"), w.byte_array(m->signature);
  } else if (auto* p = std::get_if<content_response::Post>(&response)) {
    w.map(9);
    w.key("type"), w.text("post");
    w.key("post_id"), w.text(p->post_id);
    w.key("author_peer_id"), w.text(p->author_peer_id);
    w.key("content_type"), w.text(p->content_type);
    // An absent text is still written, as null, so the map holds 9 pairs whether or not the post
    // has text.
    w.key("content_text"), w.opt_text(p->content_text);
    w.key("visibility"), w.text(p->visibility);
    w.key("lamport_clock"), w.uint(p->lamport_clock);
    w.key("created_at"), w.int64(p->created_at);
    w.key("signature"), w.byte_array(p->signature);
  } else if (auto* d = std::get_if<content_response::Deletions>(&response)) {
    w.map(4);
    w.key("type"), w.text("deletions");
    w.key("responder_peer_id"), w.text(d->responder_peer_id);
    w.key("deletions"), w.array(d->deletions.size());
    // Each record carries its own signature, while the response around it has neither a signature
    // nor a timestamp.
    for (const auto& r : d->deletions) {
      w.map(5);
      w.key("post_id"), w.text(r.post_id);
      w.key("author_peer_id"), w.text(r.author_peer_id);
      w.key("lamport_clock"), w.uint(r.lamport_clock);
      w.key("deleted_at"), w.int64(r.deleted_at);
      w.key("signature"), w.byte_array(r.signature);
    }
    w.key("has_more"), w.boolean(d->has_more);
  } else {
    w.map(2);
    w.key("type"), w.text("error");
    w.key("error"), w.text(std::get<content_response::Error>(response).error);
  }
  return out;
}

// Reads one request in three steps: bytes to value tree, tree to tag and body, body to struct. The
// first failing step ends the call with its error, so a caller never sees a partly filled request.
codec::CborDecodeResult<ContentSyncRequest> decode_content_request(std::span<const std::uint8_t> bytes) {
  auto tree = codec::read_cbor_value_tree(bytes);
  if (!tree) return tree.error();
  // The root is moved out, so the tree must not be used after this line. The variant number that
  // comes back is a position in kRequestVariants.
  auto tagged = codec::split_cbor_tagged(std::move(tree->root), "internally tagged enum ContentSyncRequest",
                                         kRequestVariants);
  if (!tagged) return tagged.error();
  if (tagged->variant == 0) {
    content_request::Manifest m;
    CborRecordField fields[] = {
        {"requester_peer_id", false, into(m.requester_peer_id, codec::cbor_as_text)},
        {"cursor", false, into(m.cursor, codec::cbor_as_cursor)},
        {"limit", false, into(m.limit, codec::cbor_as_u32)},
        {"timestamp", false, into(m.timestamp, codec::cbor_as_i64)},
        {"signature", false, into(m.signature, codec::cbor_as_byte_vector)},
    };
    // The tag has already been split off, so the body has five fields and the text says 5
    // elements, although the encoder writes a map of 6.
    if (auto r = codec::read_cbor_value_record(tagged->body,
                                               {"struct variant ContentSyncRequest::Manifest",
                                                "struct variant ContentSyncRequest::Manifest with 5 elements"},
                                               fields);
        !r) {
      return r.error();
    }
    return ContentSyncRequest(std::move(m));
  }
  if (tagged->variant == 2) {
    content_request::Deletions d;
    CborRecordField fields[] = {
        {"requester_peer_id", false, into(d.requester_peer_id, codec::cbor_as_text)},
        {"since_clock", false, into(d.since_clock, codec::cbor_as_u64)},
        {"timestamp", false, into(d.timestamp, codec::cbor_as_i64)},
        {"signature", false, into(d.signature, codec::cbor_as_byte_vector)},
    };
    if (auto r = codec::read_cbor_value_record(tagged->body,
                                               {"struct variant ContentSyncRequest::Deletions",
                                                "struct variant ContentSyncRequest::Deletions with 4 elements"},
                                               fields);
        !r) {
      return r.error();
    }
    return ContentSyncRequest(std::move(d));
  }
  // Reached for position 1, fetch_post. There is no check of the number here; the code relies on
  // split_cbor_tagged returning only positions from the table.
  content_request::FetchPost f;
  CborRecordField fields[] = {
      {"post_id", false, into(f.post_id, cbor_as_post_id)},
      {"include_media", false, into(f.include_media, codec::cbor_as_bool)},
      {"requester_peer_id", false, into(f.requester_peer_id, codec::cbor_as_text)},
      {"timestamp", false, into(f.timestamp, codec::cbor_as_i64)},
      {"signature", false, into(f.signature, codec::cbor_as_byte_vector)},
  };
  if (auto r = codec::read_cbor_value_record(tagged->body,
                                             {"struct variant ContentSyncRequest::FetchPost",
                                              "struct variant ContentSyncRequest::FetchPost with 5 elements"},
                                             fields);
      !r) {
    return r.error();
  }
  return ContentSyncRequest(std::move(f));
}

// Works like decode_content_request, with the response's own tag table. For a manifest or a
// deletions list, one bad element fails the whole response.
codec::CborDecodeResult<ContentSyncResponse> decode_content_response(std::span<const std::uint8_t> bytes) {
  auto tree = codec::read_cbor_value_tree(bytes);
  if (!tree) return tree.error();
  auto tagged = codec::split_cbor_tagged(std::move(tree->root), "internally tagged enum ContentSyncResponse",
                                         kResponseVariants);
  if (!tagged) return tagged.error();
  if (tagged->variant == 0) {
    content_response::Manifest m;
    CborRecordField fields[] = {
        {"responder_peer_id", false, into(m.responder_peer_id, codec::cbor_as_text)},
        {"posts", false, summaries_into(m.posts)},
        {"has_more", false, into(m.has_more, codec::cbor_as_bool)},
        {"next_cursor", false, into(m.next_cursor, codec::cbor_as_cursor)},
        {"timestamp", false, into(m.timestamp, codec::cbor_as_i64)},
        {"signature", false, into(m.signature, codec::cbor_as_byte_vector)},
    };
    if (auto r = codec::read_cbor_value_record(tagged->body,
                                               {"struct variant ContentSyncResponse::Manifest",
                                                "struct variant ContentSyncResponse::Manifest with 6 elements"},
                                               fields);
        !r) {
      return r.error();
    }
    return ContentSyncResponse(std::move(m));
  }
  if (tagged->variant == 1) {
    // The entry for content_text is the only one in this file with its flag set to true, and it
    // goes with the optional reader, matching the null that the encoder writes for a post without
    // text.
    content_response::Post p;
    CborRecordField fields[] = {
        {"post_id", false, into(p.post_id, cbor_as_post_id)},
        {"author_peer_id", false, into(p.author_peer_id, codec::cbor_as_text)},
        {"content_type", false, into(p.content_type, codec::cbor_as_text)},
        {"content_text", true, into(p.content_text, codec::cbor_as_optional_text)},
        {"visibility", false, into(p.visibility, codec::cbor_as_text)},
        {"lamport_clock", false, into(p.lamport_clock, codec::cbor_as_u64)},
        {"created_at", false, into(p.created_at, codec::cbor_as_i64)},
        {"signature", false, into(p.signature, codec::cbor_as_byte_vector)},
    };
    if (auto r = codec::read_cbor_value_record(tagged->body,
                                               {"struct variant ContentSyncResponse::Post",
                                                "struct variant ContentSyncResponse::Post with 8 elements"},
                                               fields);
        !r) {
      return r.error();
    }
    return ContentSyncResponse(std::move(p));
  }
  if (tagged->variant == 3) {
    content_response::Deletions d;
    CborRecordField fields[] = {
        {"responder_peer_id", false, into(d.responder_peer_id, codec::cbor_as_text)},
        {"deletions", false, deletions_into(d.deletions)},
        {"has_more", false, into(d.has_more, codec::cbor_as_bool)},
    };
    if (auto r = codec::read_cbor_value_record(tagged->body,
                                               {"struct variant ContentSyncResponse::Deletions",
                                                "struct variant ContentSyncResponse::Deletions with 3 elements"},
                                               fields);
        !r) {
      return r.error();
    }
    return ContentSyncResponse(std::move(d));
  }
  // What remains is position 2, error, whose body is a single text.
  content_response::Error e;
  CborRecordField fields[] = {{"error", false, into(e.error, codec::cbor_as_text)}};
  if (auto r = codec::read_cbor_value_record(tagged->body,
                                             {"struct variant ContentSyncResponse::Error",
                                              "struct variant ContentSyncResponse::Error with 1 element"},
                                             fields);
      !r) {
    return r.error();
  }
  return ContentSyncResponse(std::move(e));
}

// Collects the request's fields except the signature itself, which cannot be part of what it
// signs. The values are given by position, so their order has to follow the declaration of
// ManifestRequestSignable.
ManifestRequestSignable signable_of(const content_request::Manifest& m) {
  return ManifestRequestSignable{m.requester_peer_id, m.cursor, m.limit, m.timestamp};
}

// The page state, has_more and next_cursor, is included along with the posts, so a signature over
// this value covers the paging as well as the content.
ManifestResponseSignable signable_of(const content_response::Manifest& m) {
  return ManifestResponseSignable{m.responder_peer_id, m.posts, m.has_more, m.next_cursor, m.timestamp};
}

DeletionsRequestSignable signable_of(const content_request::Deletions& d) {
  return DeletionsRequestSignable{d.requester_peer_id, d.since_clock, d.timestamp};
}

// Works on a single record, not on the response, since the signature belongs to each deletion.
PostDeleteSignable signable_of(const DeletionRecord& d) {
  return PostDeleteSignable{d.post_id, d.author_peer_id, d.lamport_clock, d.deleted_at};
}

// Builds the text form of a fetch request; requester "A", post "p1", media wanted and timestamp 5
// give "fetch:A:p1:true:5". The requester comes first here, unlike in the encoded map, where
// post_id does. Both ends must build the same text for a signature over it to match.
std::string fetch_request_text(std::string_view requester_peer_id, std::string_view post_id, bool include_media,
                               std::int64_t timestamp) {
  return fmt::format("fetch:{}:{}:{}:{}", requester_peer_id, post_id, include_media ? "true" : "false", timestamp);
}

// The view points at a string literal in the table, so it stays valid after the response is gone.
// An Error, for example, has index 2 and gives "error".
std::string_view content_response_tag(const ContentSyncResponse& response) {
  return kResponseVariants[response.index()];
}

// Gives a short description with ids and counts instead of full content. Doubled braces are fmt's
// escape for literal ones, so a manifest from "A" with three posts reads: Manifest {
// responder_peer_id: "A", posts: 3 }.
std::string content_response_summary(const ContentSyncResponse& response) {
  if (auto* m = std::get_if<content_response::Manifest>(&response)) {
    return fmt::format("Manifest {{ responder_peer_id: \"{}\", posts: {} }}", m->responder_peer_id, m->posts.size());
  }
  if (auto* p = std::get_if<content_response::Post>(&response)) {
    return fmt::format("Post {{ post_id: \"{}\" }}", p->post_id);
  }
  if (auto* d = std::get_if<content_response::Deletions>(&response)) {
    return fmt::format("Deletions {{ responder_peer_id: \"{}\", deletions: {} }}", d->responder_peer_id,
                       d->deletions.size());
  }
  // The error's own text is left out, so a caller that wants it has to read it from the response.
  return "Error";
}

}  // namespace ostrel::records
