// The decoder of the inner messaging record (the payload of a messaging
// request). It is more tolerant than the strict record reader, because peers
// may write the record in more than one shape:
//
// - the record is a map (definite or indefinite) or an array whose first
//   element is the tag and whose other elements are the fields in order;
// - the tag is the entry "type" anywhere in the map, a text or byte string;
// - a field's key is its name (as text or bytes) or its 0-based position;
//   keys that name no field are skipped with their values;
// - text fields also take byte strings holding UTF-8; unsigned and signed
//   fields take any CBOR integer in their range; bytes only as arrays of
//   integers 0..255; reply_to may be missing, null or undefined.
//
// It refuses CBOR tags anywhere in the record, nesting deeper than 256
// levels, repeated fields and missing ones, and message ids (message_id,
// reply_to) longer than kMaxRecordIdBytes. Bytes after the record are
// ignored. Nothing is allocated beyond what the input's own length allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/system/result.hpp>

#include "src/records/messaging_records.h"

namespace ostrel::records {

struct MessageDecodeError {
  enum class Kind : std::uint8_t {
    Eof,        // the payload ended too early
    Syntax,     // malformed CBOR, or invalid UTF-8 where text is required
    Depth,      // nesting deeper than 256 levels
    Semantic,   // missing / duplicate field, unknown variant, invalid type, value or length
  };
  Kind kind = Kind::Semantic;
  std::size_t offset = 0;  // where decoding stopped (Syntax)
  std::string text;        // the rule's text (Semantic) or the malformation (Syntax)

  // One line: "unexpected end of input", "syntax error at offset 7: ...",
  // "recursion limit exceeded", or the rule's text.
  std::string describe() const;
};

[[noreturn]] void throw_exception_from_error(const MessageDecodeError& e, const boost::source_location&);

using MessageDecodeResult = boost::system::result<MessagingMessage, MessageDecodeError>;

MessageDecodeResult decode_messaging_message(std::span<const std::uint8_t> payload);

}  // namespace ostrel::records
