/*
 * Converts hop and stop messages between plain structs and protobuf bytes, and maps wire status
 * codes to this module's errors. Encoding writes an optional part only when the struct holds one.
 * Decoding bounds the size, parses, insists on a type and then copies the parts that are present;
 * a bad peer id fails the whole message, while a bad address is just left out. Nothing is
 * remembered between calls apart from the single error category object.
 */
#include "netstack/protocols/relay/relay_message.h"

#include <string>

#include "netstack/core/proto_bytes.h"
#include "netstack/protocols/relay/relay.pb.h"

namespace netstack::relay {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "relay"; }
  // The switch has no default, so a number outside the enum, which an error_code can carry as a
  // plain int, drops out of it and gets the generic text.
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::reservation_refused: return "relay: reservation refused";
      case Error::resource_limit_exceeded: return "relay: resource limit exceeded";
      case Error::permission_denied: return "relay: permission denied";
      case Error::connection_failed: return "relay: connection failed";
      case Error::no_reservation: return "relay: no reservation";
      case Error::malformed_message: return "relay: malformed message";
      case Error::unexpected_message: return "relay: unexpected message";
      case Error::unknown_status: return "relay: unknown status";
      case Error::bad_address: return "relay: not a usable circuit address";
      case Error::already_listening: return "relay: already listening through this relay";
      case Error::relay_unreachable: return "relay: relay unreachable";
      case Error::circuit_limit_reached: return "relay: circuit limit reached";
      case Error::listener_closed: return "relay: listener closed";
    }
    return "relay: unknown error";
  }
};

void put_peer(pb::Peer& out, const PeerInfo& in) {
  out.set_id(in.id.bytes().data(), in.id.bytes().size());
  for (const auto& a : in.addresses) out.add_addrs(a.bytes().data(), a.bytes().size());
}

void put_limit(pb::Limit& out, const Limit& in) {
  if (in.duration) out.set_duration(static_cast<std::uint32_t>(in.duration->count()));
  if (in.data) out.set_data(*in.data);
}

// The cap counts the addresses kept, not the entries seen: an entry that does not decode is
// skipped and uses up no slot. One bad entry followed by kMaxAddresses good ones therefore still
// yields all the good ones.
std::vector<Multiaddr> get_addresses(const google::protobuf::RepeatedPtrField<std::string>& in) {
  std::vector<Multiaddr> out;
  for (const auto& a : in) {
    if (out.size() == kMaxAddresses) break;
    if (auto m = Multiaddr::from_bytes(as_bytes(a))) out.push_back(std::move(*m));
  }
  return out;
}

Result<PeerInfo> get_peer(const pb::Peer& in) {
  if (!in.has_id()) return Error::malformed_message;
  auto id = PeerId::from_bytes(as_bytes(in.id()));
  if (!id) return Error::malformed_message;
  return PeerInfo{std::move(*id), get_addresses(in.addrs())};
}

Limit get_limit(const pb::Limit& in) {
  Limit out;
  // Zero stands for "no limit".
  if (in.duration() > 0) out.duration = std::chrono::seconds(in.duration());
  if (in.data() > 0) out.data = in.data();
  return out;
}

}  // namespace

// Boost tells categories without an id of their own apart by address, so callers must all get this
// same object. Being a local static, it is built on first use and is ready even during static
// initialisation elsewhere.
const boost::system::error_category& error_category() noexcept {
  static const Category category;
  return category;
}

// An empty result means the relay accepted, so callers treat any value as a refusal. A code that
// matches no case ends as unknown_status and is thus never mistaken for ok.
std::optional<Error> error_for_status(std::uint32_t status) {
  switch (static_cast<Status>(status)) {
    case Status::ok: return std::nullopt;
    case Status::reservation_refused: return Error::reservation_refused;
    case Status::resource_limit_exceeded: return Error::resource_limit_exceeded;
    case Status::permission_denied: return Error::permission_denied;
    case Status::connection_failed: return Error::connection_failed;
    case Status::no_reservation: return Error::no_reservation;
    case Status::malformed_message: return Error::malformed_message;
    case Status::unexpected_message: return Error::unexpected_message;
  }
  return Error::unknown_status;
}

Bytes encode(const HopMessage& m) {
  pb::HopMessage msg;
  msg.set_type(static_cast<pb::HopMessage::Type>(m.type));
  if (m.peer) put_peer(*msg.mutable_peer(), *m.peer);
  if (m.reservation) {
    auto* r = msg.mutable_reservation();
    // Zero stands for no expiry given, so the field is left off the wire instead of being sent as
    // a moment in 1970.
    if (m.reservation->expire) r->set_expire(m.reservation->expire);
    for (const auto& a : m.reservation->addresses) r->add_addrs(a.bytes().data(), a.bytes().size());
    if (!m.reservation->voucher.empty()) r->set_voucher(m.reservation->voucher.data(), m.reservation->voucher.size());
  }
  if (m.limit) put_limit(*msg.mutable_limit(), *m.limit);
  // The struct holds a raw number. One that the protobuf enum does not define is left out, and the
  // encoded message then carries no status at all.
  if (m.status && pb::Status_IsValid(static_cast<int>(*m.status))) msg.set_status(static_cast<pb::Status>(*m.status));
  return proto_bytes(msg);
}

Bytes encode(const StopMessage& m) {
  pb::StopMessage msg;
  msg.set_type(static_cast<pb::StopMessage::Type>(m.type));
  if (m.peer) put_peer(*msg.mutable_peer(), *m.peer);
  if (m.limit) put_limit(*msg.mutable_limit(), *m.limit);
  if (m.status && pb::Status_IsValid(static_cast<int>(*m.status))) msg.set_status(static_cast<pb::Status>(*m.status));
  return proto_bytes(msg);
}

Result<HopMessage> decode_hop(BytesView body) {
  if (body.size() > kMaxMessageSize) return Error::malformed_message;
  pb::HopMessage msg;
  // Partial parsing tolerates missing required fields, so the type has to be checked by hand. An
  // empty body, for example, parses without error and is rejected here for having no type.
  if (!msg.ParsePartialFromArray(body.data(), static_cast<int>(body.size())) || !msg.has_type())
    return Error::malformed_message;
  HopMessage out;
  out.type = static_cast<HopType>(msg.type());
  if (msg.has_peer()) {
    auto p = get_peer(msg.peer());
    // A peer that is present but invalid fails the message whatever its type, even one that has no
    // use for a peer.
    if (!p) return p.error();
    out.peer = std::move(*p);
  }
  if (msg.has_reservation()) {
    const auto& r = msg.reservation();
    out.reservation = Reservation{r.expire(), get_addresses(r.addrs()), Bytes(r.voucher().begin(), r.voucher().end())};
  }
  if (msg.has_limit()) out.limit = get_limit(msg.limit());
  if (msg.has_status()) out.status = static_cast<std::uint32_t>(msg.status());
  return out;
}

Result<StopMessage> decode_stop(BytesView body) {
  if (body.size() > kMaxMessageSize) return Error::malformed_message;
  pb::StopMessage msg;
  if (!msg.ParsePartialFromArray(body.data(), static_cast<int>(body.size())) || !msg.has_type())
    return Error::malformed_message;
  StopMessage out;
  out.type = static_cast<StopType>(msg.type());
  if (msg.has_peer()) {
    auto p = get_peer(msg.peer());
    if (!p) return p.error();
    out.peer = std::move(*p);
  }
  if (msg.has_limit()) out.limit = get_limit(msg.limit());
  if (msg.has_status()) out.status = static_cast<std::uint32_t>(msg.status());
  return out;
}

// The braces follow the field order of HopMessage, so they must change with it; everything after
// the type stays empty.
HopMessage reserve_request() { return HopMessage{HopType::reserve, {}, {}, {}, {}}; }

HopMessage connect_request(const PeerId& destination) {
  HopMessage m;
  m.type = HopType::connect;
  m.peer = PeerInfo{destination, {}};
  return m;
}

StopMessage stop_status(Status status) {
  StopMessage m;
  m.type = StopType::status;
  m.status = static_cast<std::uint32_t>(status);
  return m;
}

}  // namespace netstack::relay
