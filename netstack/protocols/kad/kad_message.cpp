/*
 * Translates between plain Message values and their protobuf bodies, and wraps bodies in a length
 * prefix for streams. Outgoing data goes through encode_body and then encode_frame. Incoming data
 * takes the reverse path: read_frame finds one message at the front of a buffer and its body goes
 * to decode_body. No state is kept between calls, so the caller holds the buffer and drops the
 * consumed bytes itself.
 */
#include "netstack/protocols/kad/kad_message.h"

#include "netstack/core/varint.h"
#include "netstack/protocols/kad/kad.pb.h"

namespace netstack::kad {
namespace {

void to_pb(const PeerInfo& peer, pb::Message_Peer& out) {
  const auto& id = peer.id.bytes();
  out.set_id(id.data(), id.size());
  for (const auto& a : peer.addresses) out.add_addrs(a.bytes().data(), a.bytes().size());
  out.set_connection(static_cast<pb::Message_ConnectionType>(peer.connection));
}

// A peer whose addresses all fail to decode is still kept, with an empty address list; only a bad
// id drops the peer.
std::vector<PeerInfo> from_pb(const google::protobuf::RepeatedPtrField<pb::Message_Peer>& peers) {
  std::vector<PeerInfo> out;
  out.reserve(static_cast<std::size_t>(peers.size()));
  for (const auto& p : peers) {
    auto id = PeerId::from_bytes(as_bytes(p.id()));
    if (!id) continue;
    PeerInfo info{*id, {}, ConnectionType::not_connected};
    for (const auto& a : p.addrs()) {
      if (auto addr = Multiaddr::from_bytes(as_bytes(a))) info.addresses.push_back(std::move(*addr));
    }
    const int c = p.connection();
    // An out-of-range connection value leaves not_connected in place, whereas an unknown message
    // type fails the whole decode.
    if (c >= 0 && c <= 3) info.connection = static_cast<ConnectionType>(c);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

Bytes encode_body(const Message& message) {
  pb::Message m;
  m.set_type(static_cast<pb::Message_MessageType>(message.type));
  if (!message.key.empty()) m.set_key(message.key.data(), message.key.size());
  if (message.record) {
    // Calling mutable_record marks the field present even when key and value are empty, so
    // has_record tells an empty record from none.
    auto* r = m.mutable_record();
    r->set_key(message.record->key.data(), message.record->key.size());
    r->set_value(message.record->value.data(), message.record->value.size());
  }
  for (const auto& p : message.closer_peers) to_pb(p, *m.add_closerpeers());
  for (const auto& p : message.provider_peers) to_pb(p, *m.add_providerpeers());
  Bytes out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

boost::system::result<Message> decode_body(BytesView body, std::size_t max_size) {
  if (body.size() > max_size) return Error::message_too_large;
  pb::Message m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size()))) return Error::malformed_message;
  const int type = m.type();
  // The bounds match MessageType's first and last values, put_value and ping, so the cast below
  // yields a named enumerator.
  if (type < 0 || type > 5) return Error::malformed_message;
  Message out;
  out.type = static_cast<MessageType>(type);
  out.key.assign(m.key().begin(), m.key().end());
  if (m.has_record()) {
    out.record = WireRecord{Bytes(m.record().key().begin(), m.record().key().end()),
                            Bytes(m.record().value().begin(), m.record().value().end())};
  }
  out.closer_peers = from_pb(m.closerpeers());
  out.provider_peers = from_pb(m.providerpeers());
  return out;
}

Bytes encode_frame(const Message& message) {
  Bytes body = encode_body(message);
  Bytes out;
  out.reserve(body.size() + kMaxVarintSize);
  append_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

boost::system::result<FrameRead> read_frame(BytesView buffer, std::size_t max_size) {
  VarintRead prefix;
  switch (read_varint(buffer, prefix)) {
    case VarintStatus::incomplete: return FrameRead{};
    case VarintStatus::invalid: return Error::malformed_message;
    case VarintStatus::ok: break;
  }
  // Checked before completeness, so an oversized announcement fails at once instead of waiting for
  // more bytes.
  if (prefix.value > max_size) return Error::message_too_large;
  // Subtracting the prefix size avoids adding to a length the peer chose. With a 1-byte prefix
  // announcing 12, a 10-byte buffer leaves 9 and is incomplete; 13 bytes are enough and consumed
  // is 13.
  if (buffer.size() - prefix.size < prefix.value) return FrameRead{};
  const auto length = static_cast<std::size_t>(prefix.value);
  return FrameRead{FrameRead::Status::complete, prefix.size + length, buffer.subspan(prefix.size, length)};
}

}  // namespace netstack::kad
