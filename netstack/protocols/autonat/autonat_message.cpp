/*
 * Translates the plain request and response values to and from protobuf bytes, and gives the
 * protocol's error codes their category and texts. Decoding checks the size before parsing and the
 * required fields after it, and turns each failure into a single error code. An address that does
 * not decode is dropped without failing its message, unless that leaves an OK response with none.
 */
#include "netstack/protocols/autonat/autonat_message.h"

#include "netstack/core/proto_bytes.h"
#include "netstack/protocols/autonat/autonat.pb.h"

namespace netstack::autonat {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "autonat"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::dial_error: return "autonat: dial-back failed";
      case Error::dial_refused: return "autonat: dial-back refused";
      case Error::bad_request: return "autonat: bad request";
      case Error::internal_error: return "autonat: internal error";
      case Error::malformed_message: return "autonat: malformed message";
      case Error::no_server: return "autonat: no server to ask";
      case Error::no_addresses: return "autonat: no addresses to test";
    }
    return "autonat: unknown error";
  }
};

}  // namespace

const boost::system::error_category& error_category() noexcept {
  // Error categories are compared by address, so every caller must get this same object; a second
  // instance would make equal codes compare unequal.
  static const Category category;
  return category;
}

std::string to_string(const NatStatus& status) {
  if (auto* p = std::get_if<Public>(&status)) return "Public(" + p->address.to_string() + ")";
  if (std::holds_alternative<Private>(status)) return "Private";
  return "Unknown";
}

Error error_for_status(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::dial_error: return Error::dial_error;
    case ResponseStatus::dial_refused: return Error::dial_refused;
    case ResponseStatus::bad_request: return Error::bad_request;
    // An ok status has no error of its own and falls through to internal_error, as does a value
    // outside the enum, so callers need to test for ok first.
    case ResponseStatus::internal_error:
    case ResponseStatus::ok: break;
  }
  return Error::internal_error;
}

Bytes encode(const DialRequest& request) {
  pb::Message msg;
  msg.set_type(pb::Message::DIAL);
  auto* peer = msg.mutable_dial()->mutable_peer();
  peer->set_id(request.peer.bytes().data(), request.peer.bytes().size());
  for (const auto& a : request.addresses) peer->add_addrs(a.bytes().data(), a.bytes().size());
  return proto_bytes(msg);
}

Bytes encode(const DialResponse& response) {
  pb::Message msg;
  msg.set_type(pb::Message::DIAL_RESPONSE);
  auto* r = msg.mutable_dialresponse();
  r->set_status(static_cast<pb::Message::ResponseStatus>(response.status));
  // An empty text is left off the wire and decodes as an empty string again.
  if (!response.text.empty()) r->set_statustext(response.text);
  if (response.address) r->set_addr(response.address->bytes().data(), response.address->bytes().size());
  return proto_bytes(msg);
}

Result<DialRequest> decode_request(BytesView body) {
  if (body.size() > kMaxMessageSize) return Error::bad_request;
  pb::Message msg;
  // A partial parse does not fail on absent required fields, so the presence checks below decide
  // what counts as a complete request.
  if (!msg.ParsePartialFromArray(body.data(), static_cast<int>(body.size()))) return Error::bad_request;
  if (msg.type() != pb::Message::DIAL || !msg.has_dial() || !msg.dial().has_peer() || !msg.dial().peer().has_id())
    return Error::bad_request;
  auto id = PeerId::from_bytes(as_bytes(msg.dial().peer().id()));
  if (!id) return Error::bad_request;
  DialRequest out{std::move(*id), {}};
  for (const auto& a : msg.dial().peer().addrs()) {
    // The cap counts decoded addresses, not entries: with a cap of 2, one undecodable entry
    // followed by two good ones still yields both good ones.
    if (out.addresses.size() == kMaxRequestAddresses) break;
    if (auto m = Multiaddr::from_bytes(as_bytes(a))) out.addresses.push_back(std::move(*m));
  }
  return out;
}

Result<DialResponse> decode_response(BytesView body) {
  if (body.size() > kMaxMessageSize) return Error::malformed_message;
  pb::Message msg;
  if (!msg.ParsePartialFromArray(body.data(), static_cast<int>(body.size()))) return Error::malformed_message;
  if (msg.type() != pb::Message::DIAL_RESPONSE || !msg.has_dialresponse() || !msg.dialresponse().has_status())
    return Error::malformed_message;
  const auto& r = msg.dialresponse();
  DialResponse out;
  out.status = static_cast<ResponseStatus>(r.status());
  out.text = r.statustext().substr(0, kMaxStatusText);
  if (r.has_addr()) {
    auto a = Multiaddr::from_bytes(as_bytes(r.addr()));
    if (a) out.address = std::move(*a);
  }
  // This check comes after the address is decoded, so an OK whose address is present but
  // unreadable is refused too, while an error status with such an address still gets through.
  if (out.status == ResponseStatus::ok && !out.address) return Error::malformed_message;
  return out;
}

}  // namespace netstack::autonat
