/*
 * Converts DNS messages between wire bytes and the Message struct, for multicast DNS.
 * decode_message walks one Reader through the header, the questions and three record sections in
 * wire order; encode_message appends the same layout through one Writer. Both share their state
 * across the whole message, since a compressed name refers to an offset counted from the first
 * byte. The first error ends either direction and no partial message is returned.
 */
#include "netstack/discovery/mdns/dns_packet.h"

#include <map>
#include <string_view>

namespace netstack::mdns {
namespace {

class DnsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mdns"; }
  std::string message(int ev) const override {
    switch (static_cast<DnsError>(ev)) {
      case DnsError::truncated: return "truncated DNS message";
      case DnsError::too_large: return "DNS message too large";
      case DnsError::bad_name: return "malformed DNS name";
      case DnsError::bad_pointer: return "DNS name compression pointer does not lead backwards";
      case DnsError::bad_rdata: return "malformed DNS record data";
      case DnsError::unencodable: return "name or text too long for DNS";
    }
    return "unknown error";
  }
};

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A big-endian cursor over the datagram, which it views and does not own. The integer reads check
// bounds and leave the cursor in place on failure; slice checks nothing, so its callers must first
// know that the bytes are there.
class Reader {
 public:
  explicit Reader(BytesView data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }
  // Subtracting avoids an overflow in pos_ + n, but holds only while pos_ is not past the end.
  bool has(std::size_t n) const { return n <= data_.size() - pos_; }

  bool u8(std::uint8_t& v) {
    if (!has(1)) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (!has(2)) return false;
    v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (!has(4)) return false;
    v = (std::uint32_t{data_[pos_]} << 24) | (std::uint32_t{data_[pos_ + 1]} << 16) |
        (std::uint32_t{data_[pos_ + 2]} << 8) | std::uint32_t{data_[pos_ + 3]};
    pos_ += 4;
    return true;
  }

  // Reads a possibly compressed name starting at the cursor and leaves the
  // cursor after its in-place part. Every pointer must land before the start
  // of the run of labels that contains it, so positions strictly decrease
  // from jump to jump and no chain can loop.
  boost::system::result<std::string> name() {
    std::string out;
    std::size_t cursor = pos_;
    std::size_t run_start = pos_;
    // Counts the name as if it were uncompressed, across all jumps, so a short datagram cannot
    // expand into an overlong name.
    std::size_t wire_length = 1;  // the final zero byte
    std::size_t jumps = 0;
    bool jumped = false;
    for (;;) {
      if (cursor >= data_.size()) return DnsError::truncated;
      const std::uint8_t len = data_[cursor];
      if ((len & 0xC0) == 0xC0) {
        if (cursor + 1 >= data_.size()) return DnsError::truncated;
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | data_[cursor + 1];
        // The bytes 0xC0 0x0C give target 12, the first byte after the header. Comparing with
        // run_start and not with cursor also rejects a pointer back into the labels just read,
        // which would repeat them.
        if (target >= run_start || ++jumps > kMaxPointerJumps) return DnsError::bad_pointer;
        // Only the first pointer fixes where parsing resumes; later ones lie in earlier data and
        // must not move the cursor.
        if (!jumped) {
          pos_ = cursor + 2;
          jumped = true;
        }
        cursor = run_start = target;
        continue;
      }
      if ((len & 0xC0) != 0) return DnsError::bad_name;  // reserved label types
      if (len == 0) {
        if (!jumped) pos_ = cursor + 1;
        return out;
      }
      if (cursor + 1 + len > data_.size()) return DnsError::truncated;
      wire_length += 1 + len;
      if (wire_length > kMaxNameLength) return DnsError::bad_name;
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(data_.data() + cursor + 1), len);
      cursor += 1 + len;
    }
  }

  BytesView slice(std::size_t n) {
    BytesView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  BytesView data_;
  std::size_t pos_ = 0;
};

// Needs `length` bytes to be present from the cursor on, which read_records checks first; that is
// why the results of u16 and u8 are ignored here. Each successful branch leaves the cursor at
// `end`, where the next record starts.
boost::system::result<RecordData> read_rdata(Reader& r, std::uint16_t type, std::size_t length) {
  const std::size_t end = r.pos() + length;
  switch (static_cast<RecordType>(type)) {
    case RecordType::a: {
      if (length != 4) return DnsError::bad_rdata;
      std::array<std::uint8_t, 4> a{};
      auto s = r.slice(4);
      std::copy(s.begin(), s.end(), a.begin());
      return RecordData{a};
    }
    case RecordType::aaaa: {
      if (length != 16) return DnsError::bad_rdata;
      std::array<std::uint8_t, 16> a{};
      auto s = r.slice(16);
      std::copy(s.begin(), s.end(), a.begin());
      return RecordData{a};
    }
    case RecordType::ptr: {
      auto name = r.name();
      if (!name) return name.error();
      // name() knows only the end of the datagram, so a name that runs into the next record, or
      // stops short of this one's end, is caught here.
      if (r.pos() != end) return DnsError::bad_rdata;
      return RecordData{std::move(*name)};
    }
    case RecordType::srv: {
      SrvData srv;
      // Six bytes of fixed fields and at least one for the target name.
      if (length < 7) return DnsError::bad_rdata;
      r.u16(srv.priority);
      r.u16(srv.weight);
      r.u16(srv.port);
      auto target = r.name();
      if (!target) return target.error();
      if (r.pos() != end) return DnsError::bad_rdata;
      srv.target = std::move(*target);
      return RecordData{std::move(srv)};
    }
    case RecordType::txt: {
      std::vector<std::string> strings;
      while (r.pos() < end) {
        std::uint8_t n = 0;
        r.u8(n);
        // A string may not reach past this record even if the datagram goes on. With 5 bytes of
        // data, a first length of 4 just fits and 5 fails. A zero length yields an empty string.
        if (r.pos() + n > end) return DnsError::bad_rdata;
        auto s = r.slice(n);
        strings.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
      }
      return RecordData{std::move(strings)};
    }
    // Types not handled above keep their data as raw bytes, so an unfamiliar record does not fail
    // the message.
    default: {
      auto s = r.slice(length);
      return RecordData{Bytes(s.begin(), s.end())};
    }
  }
}

boost::system::error_code read_records(Reader& r, std::uint16_t count,
                                       std::vector<ResourceRecord>& out) {
  for (std::uint16_t i = 0; i < count; ++i) {
    ResourceRecord rr;
    auto name = r.name();
    if (!name) return name.error();
    rr.name = std::move(*name);
    std::uint16_t rdlength = 0;
    if (!r.u16(rr.type) || !r.u16(rr.klass) || !r.u32(rr.ttl) || !r.u16(rdlength)) {
      return DnsError::truncated;
    }
    if (!r.has(rdlength)) return DnsError::truncated;
    auto data = read_rdata(r, rr.type, rdlength);
    if (!data) return data.error();
    rr.data = std::move(*data);
    out.push_back(std::move(rr));
  }
  return {};
}

// Appends big-endian fields to a growing buffer and remembers where each name suffix was written.
// The buffer must start at the message's first byte, because those offsets become compression
// pointers.
class Writer {
 public:
  Bytes& out() { return out_; }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }

  // Writes `name`, pointing at an earlier copy of its longest known suffix.
  boost::system::error_code name(std::string_view name) {
    std::vector<std::string_view> labels;
    std::size_t wire_length = 1;
    // Running while start <= size lets a trailing dot show up as an empty label, which is refused
    // just like "a..b". An empty name skips the loop and is written as the lone zero byte.
    for (std::size_t start = 0; !name.empty() && start <= name.size();) {
      std::size_t dot = name.find('.', start);
      if (dot == std::string_view::npos) dot = name.size();
      std::string_view label = name.substr(start, dot - start);
      if (label.empty() || label.size() > kMaxLabelLength) return DnsError::unencodable;
      labels.push_back(label);
      wire_length += 1 + label.size();
      start = dot + 1;
    }
    if (wire_length > kMaxNameLength) return DnsError::unencodable;
    // Tries suffixes from longest to shortest. If "a.local" was written at offset 12, "local" is
    // known at 14, so "b.local" becomes the label "b" followed by the pointer 0xC00E.
    for (std::size_t i = 0; i < labels.size(); ++i) {
      std::string key;
      for (std::size_t j = i; j < labels.size(); ++j) {
        if (j > i) key.push_back('.');
        // Keys are lower-cased so that names differing only in case share a suffix; the labels
        // themselves are written as given.
        for (char c : labels[j]) key.push_back(lower(c));
      }
      if (auto it = suffixes_.find(key); it != suffixes_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return {};
      }
      // A pointer has 14 bits for its offset, so suffixes further in are written but not
      // remembered. This must come before the label is appended, while size() is still the
      // position of its length byte.
      if (out_.size() < 0x3FFF) suffixes_.emplace(std::move(key), static_cast<std::uint16_t>(out_.size()));
      u8(static_cast<std::uint8_t>(labels[i].size()));
      out_.insert(out_.end(), labels[i].begin(), labels[i].end());
    }
    u8(0);
    return {};
  }

 private:
  Bytes out_;
  std::map<std::string, std::uint16_t> suffixes_;
};

boost::system::error_code write_record(Writer& w, const ResourceRecord& rr) {
  if (auto ec = w.name(rr.name)) return ec;
  w.u16(rr.type);
  w.u16(rr.klass);
  w.u32(rr.ttl);
  // Compression makes the data length unknown until it is written, so two zero bytes hold its
  // place and are filled in at the end.
  const std::size_t length_at = w.out().size();
  w.u16(0);
  const std::size_t start = w.out().size();
  boost::system::error_code ec;
  // The alternative held in rr.data picks the layout, not rr.type, so the caller must keep the two
  // in step.
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, std::string>) {
          ec = w.name(d);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          for (const auto& s : d) {
            if (s.size() > kMaxTxtString) {
              ec = DnsError::unencodable;
              return;
            }
            w.u8(static_cast<std::uint8_t>(s.size()));
            w.out().insert(w.out().end(), s.begin(), s.end());
          }
        } else if constexpr (std::is_same_v<T, SrvData>) {
          w.u16(d.priority);
          w.u16(d.weight);
          w.u16(d.port);
          ec = w.name(d.target);
        } else {
          w.out().insert(w.out().end(), d.begin(), d.end());
        }
      },
      rr.data);
  if (ec) return ec;
  const std::size_t length = w.out().size() - start;
  if (length > 0xFFFF) return DnsError::too_large;
  w.out()[length_at] = static_cast<std::uint8_t>(length >> 8);
  w.out()[length_at + 1] = static_cast<std::uint8_t>(length);
  return {};
}

}  // namespace

// Error codes refer to their category by address, so the whole program has to share this one
// instance.
const boost::system::error_category& dns_error_category() noexcept {
  static const DnsCategory category;
  return category;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One malformed entry fails the whole datagram. Bytes after the last counted record are ignored.
boost::system::result<Message> decode_message(BytesView datagram) {
  if (datagram.size() > kMaxPacketSize) return DnsError::too_large;
  Reader r(datagram);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) {
    return DnsError::truncated;
  }
  // The count is the sender's claim, so nothing is reserved for it; a false one runs into the end
  // of the data.
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return name.error();
    q.name = std::move(*name);
    if (!r.u16(q.type) || !r.u16(q.klass)) return DnsError::truncated;
    m.questions.push_back(std::move(q));
  }
  if (auto ec = read_records(r, an, m.answers)) return ec;
  if (auto ec = read_records(r, ns, m.authorities)) return ec;
  if (auto ec = read_records(r, ar, m.additionals)) return ec;
  return m;
}

boost::system::result<Bytes> encode_message(const Message& m) {
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF) {
    return DnsError::too_large;
  }
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto ec = w.name(q.name)) return ec;
    w.u16(q.type);
    w.u16(q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rr : *section) {
      if (auto ec = write_record(w, rr)) return ec;
      // Checked after each record so that an oversized message stops early; the check after the
      // loop covers one with questions alone.
      if (w.out().size() > kMaxPacketSize) return DnsError::too_large;
    }
  }
  if (w.out().size() > kMaxPacketSize) return DnsError::too_large;
  // out() returns a reference, so without the move the buffer would be copied.
  return std::move(w.out());
}

}  // namespace netstack::mdns
