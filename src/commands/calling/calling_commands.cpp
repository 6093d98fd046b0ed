/*
 * Connects the call signalling commands to CallingService. Starting, answering, hanging up and
 * sending a candidate return a signed message as JSON; the process_ commands take such a message
 * from the other side and answer null once the service accepts it. The keys written by the JSON
 * functions at the end are the same ones the process_ commands read, so the two sets have to
 * change together. The first part teaches the argument reader the ICE candidate, which arrives as
 * one nested value and not as separate arguments.
 */
#include "src/commands/calling/calling_commands.h"

#include <array>

namespace ostrel::ipc {
namespace {

// Reads one value of the candidate; absent or null optional values stay empty.
template <class T>
ArgError read_as(const Json* v, std::string_view key, T& out) {
  // A null pointer means that the key was absent. A JSON null that is present is not caught here;
  // it goes to the reader of T, which judges it like any other value.
  if (v == nullptr) return fmt::format("missing field `{}`", key);
  if (auto err = ArgReader<T>::read(*v, out)) return err;
  return std::nullopt;
}

// Absent and null come to the same thing, an empty optional. A value that is present but of the
// wrong type is still an error.
template <class T>
ArgError read_optional(const Json* v, std::optional<T>& out) {
  if (v == nullptr || v->is_null()) {
    out.reset();
    return std::nullopt;
  }
  // Read into a local first, so `out` is set only after the whole value has been read.
  T value{};
  if (auto err = ArgReader<T>::read(*v, value)) return err;
  out = std::move(value);
  return std::nullopt;
}

}  // namespace

namespace {
// The order matters: it gives the positions in the array form and the indexes used by the reader
// below. process_ice_candidate uses the same list to look for repeated keys.
constexpr std::array<std::string_view, 7> kIceKeys{"callId",        "senderPeerId", "candidate", "sdpMid",
                                                   "sdpMlineIndex", "timestamp",    "signature"};
}  // namespace

// Takes an object, found by key, or an array of exactly seven values, taken by position. Both
// forms first fill `values` with pointers into v, so one set of reads serves both. When an error
// is returned, out may already be partly filled and should not be used.
ArgError ArgReader<services::IceCandidate>::read(const Json& v, services::IceCandidate& out) {
  const auto& kKeys = kIceKeys;
  std::array<const Json*, 7> values{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      // Only the known keys are looked up, so other keys in the object are ignored. A key that is
      // not found leaves its pointer null.
      auto it = v.find(std::string(kKeys[i]));
      if (it != v.end()) values[i] = &*it;
    }
  } else if (v.is_array()) {
    // Optional values need their place in the array too, with null for none. Six values give
    // "invalid length 6, expected 7 elements".
    if (v.size() != kKeys.size()) return fmt::format("invalid length {}, expected 7 elements", v.size());
    for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &v[i];
  } else {
    return invalid_type(v, "struct ProcessIceCandidateParams");
  }
  // Read in key order, and the first fault ends it: with both callId and signature missing, only
  // callId is reported.
  if (auto e = read_as(values[0], kKeys[0], out.call_id)) return e;
  if (auto e = read_as(values[1], kKeys[1], out.sender_peer_id)) return e;
  if (auto e = read_as(values[2], kKeys[2], out.candidate)) return e;
  if (auto e = read_optional(values[3], out.sdp_mid)) return e;
  if (auto e = read_optional(values[4], out.sdp_mline_index)) return e;
  if (auto e = read_as(values[5], kKeys[5], out.timestamp)) return e;
  if (auto e = read_as(values[6], kKeys[6], out.signature)) return e;
  return std::nullopt;
}

}  // namespace ostrel::ipc

namespace ostrel::commands {
namespace {

using ipc::Call;
using ipc::CommandResult;
using ipc::ErrorForm;
using ipc::Json;
using services::CallingService;

// Keeps the state key and its type in one place for all the handlers below.
ipc::Extracted<std::shared_ptr<CallingService>> calling(Call& call) {
  return call.state<CallingService>("callingService");
}

template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

CommandResult start_call(Call& call) {
  auto svc = calling(call);
  if (!svc) return svc.error();
  auto callee = call.arg<std::string>("calleePeerId");
  if (!callee) return callee.error();
  auto sdp = call.arg<std::string>("sdp");
  if (!sdp) return sdp.error();
  auto offer = (*svc)->start_call(*callee, *sdp);
  if (!offer) return offer.error();
  // Only hands the signed offer back to the caller; the handler itself sends nothing to the
  // callee.
  return call_offer_to_json(*offer);
}

CommandResult answer_call(Call& call) {
  auto svc = calling(call);
  if (!svc) return svc.error();
  auto call_id = call.arg<std::string>("callId");
  if (!call_id) return call_id.error();
  auto caller = call.arg<std::string>("callerPeerId");
  if (!caller) return caller.error();
  auto sdp = call.arg<std::string>("sdp");
  if (!sdp) return sdp.error();
  // callId and callerPeerId come from the offer being answered. The answer has the same type as an
  // offer, so the same JSON function writes it.
  auto answer = (*svc)->answer_call(*call_id, *caller, *sdp);
  if (!answer) return answer.error();
  return call_offer_to_json(*answer);
}

CommandResult hangup_call(Call& call) {
  auto svc = calling(call);
  if (!svc) return svc.error();
  auto call_id = call.arg<std::string>("callId");
  if (!call_id) return call_id.error();
  auto reason = call.optional_arg<std::string>("reason");
  if (!reason) return reason.error();
  // "normal" stands in only when no reason is given; a reason that is sent, even an empty one, is
  // kept. The value becomes part of the hangup message returned.
  auto hangup = (*svc)->hangup_call(*call_id, reason->value_or("normal"));
  if (!hangup) return hangup.error();
  return call_hangup_to_json(*hangup);
}

CommandResult send_ice_candidate(Call& call) {
  auto svc = calling(call);
  if (!svc) return svc.error();
  auto call_id = call.arg<std::string>("callId");
  if (!call_id) return call_id.error();
  auto candidate = call.arg<std::string>("candidate");
  if (!candidate) return candidate.error();
  // sdpMid and sdpMlineIndex are each optional. An index of 0 is a real value for the first media
  // line, so absence is kept as an empty optional and never turned into 0.
  auto sdp_mid = call.optional_arg<std::string>("sdpMid");
  if (!sdp_mid) return sdp_mid.error();
  auto index = call.optional_arg<std::uint32_t>("sdpMlineIndex");
  if (!index) return index.error();
  auto ice = (*svc)->send_ice_candidate(*call_id, *candidate, *sdp_mid, *index);
  if (!ice) return ice.error();
  return ice_candidate_to_json(*ice);
}

// process_offer and process_answer read the same six keys.
ipc::Extracted<services::CallOffer> offer_args(Call& call) {
  services::CallOffer o;
  // Stops at the first argument that is missing or of the wrong type, in the order read here.
  auto call_id = call.arg<std::string>("callId");
  if (!call_id) return call_id.error();
  auto caller = call.arg<std::string>("callerPeerId");
  if (!caller) return caller.error();
  auto callee = call.arg<std::string>("calleePeerId");
  if (!callee) return callee.error();
  auto sdp = call.arg<std::string>("sdp");
  if (!sdp) return sdp.error();
  auto timestamp = call.arg<std::int64_t>("timestamp");
  if (!timestamp) return timestamp.error();
  auto signature = call.arg<std::vector<std::uint8_t>>("signature");
  if (!signature) return signature.error();
  // Filled by position, and the first four members are all strings. Two of them swapped would
  // still compile, so this order has to follow the struct.
  return services::CallOffer{std::move(*call_id), std::move(*caller), std::move(*callee), std::move(*sdp), *timestamp,
                             std::move(*signature)};
}

// The service method is a template argument, so each use makes a separate plain function that
// as_task can wrap. process_offer and process_answer differ in nothing but the method called.
template <Result<void> (CallingService::*Op)(const services::CallOffer&)>
CommandResult process_offer_like(Call& call) {
  auto svc = calling(call);
  if (!svc) return svc.error();
  auto offer = offer_args(call);
  if (!offer) return offer.error();
  if (auto ok = ((**svc).*Op)(*offer); !ok) return ok.error();
  return Json(nullptr);
}

CommandResult process_hangup(Call& call) {
  auto svc = calling(call);
  if (!svc) return svc.error();
  auto call_id = call.arg<std::string>("callId");
  if (!call_id) return call_id.error();
  auto sender = call.arg<std::string>("senderPeerId");
  if (!sender) return sender.error();
  auto reason = call.arg<std::string>("reason");
  if (!reason) return reason.error();
  auto timestamp = call.arg<std::int64_t>("timestamp");
  if (!timestamp) return timestamp.error();
  auto signature = call.arg<std::vector<std::uint8_t>>("signature");
  if (!signature) return signature.error();
  // Also filled by position: callId, sender and reason are all strings, so the compiler would not
  // notice a wrong order.
  services::CallHangup h{std::move(*call_id), std::move(*sender), std::move(*reason), *timestamp,
                         std::move(*signature)};
  if (auto ok = (*svc)->process_hangup(h); !ok) return ok.error();
  return Json(nullptr);
}

CommandResult process_ice_candidate(Call& call) {
  auto svc = calling(call);
  if (!svc) return svc.error();
  // One argument holds the whole candidate; the ArgReader above does the reading and gives the
  // text for its faults.
  auto params = call.arg<services::IceCandidate>("params");
  if (!params) return params.error();
  // The object form takes each of its keys once.
  if (const auto* body = std::get_if<Json>(&call.body()); body && body->is_object()) {
    if (auto it = body->find("params"); it != body->end()) {
      if (auto key = call.repeated_key(*it, ipc::kIceKeys)) {
        return call.invalid_args("params", fmt::format("duplicate field `{}`", *key));
      }
    }
  }
  if (auto ok = (*svc)->process_ice_candidate(*params); !ok) return ok.error();
  return Json(nullptr);
}

}  // namespace

// Writes offers and answers alike, with the six keys that offer_args reads. What start_call
// returns on one side can therefore be given to process_offer on the other.
Json call_offer_to_json(const services::CallOffer& o) {
  Json j = Json::object();
  j["callId"] = o.call_id;
  j["callerPeerId"] = o.caller_peer_id;
  j["calleePeerId"] = o.callee_peer_id;
  j["sdp"] = o.sdp;
  j["timestamp"] = o.timestamp;
  j["signature"] = o.signature;
  return j;
}

// The keys match what process_hangup reads. The reason is written out every time, since that
// command requires it.
Json call_hangup_to_json(const services::CallHangup& h) {
  Json j = Json::object();
  j["callId"] = h.call_id;
  j["senderPeerId"] = h.sender_peer_id;
  j["reason"] = h.reason;
  j["timestamp"] = h.timestamp;
  j["signature"] = h.signature;
  return j;
}

// Absent sdpMid and sdpMlineIndex are written as null, which read_optional takes back as empty. An
// absent value therefore survives the trip to process_ice_candidate.
Json ice_candidate_to_json(const services::IceCandidate& c) {
  Json j = Json::object();
  j["callId"] = c.call_id;
  j["senderPeerId"] = c.sender_peer_id;
  j["candidate"] = c.candidate;
  j["sdpMid"] = nullable(c.sdp_mid);
  j["sdpMlineIndex"] = nullable(c.sdp_mline_index);
  j["timestamp"] = c.timestamp;
  j["signature"] = c.signature;
  return j;
}

// The handlers are all plain functions, so each goes through as_task. The offer and answer
// commands are two instances of one template and differ only in the method named here.
void register_calling_commands(ipc::CommandTable& table) {
  table.add_async("start_call", ErrorForm::Object, ipc::as_task<start_call>);
  table.add_async("answer_call", ErrorForm::Object, ipc::as_task<answer_call>);
  table.add_async("hangup_call", ErrorForm::Object, ipc::as_task<hangup_call>);
  table.add_async("send_ice_candidate", ErrorForm::Object, ipc::as_task<send_ice_candidate>);
  table.add_async("process_offer", ErrorForm::Object, ipc::as_task<process_offer_like<&CallingService::process_offer>>);
  table.add_async("process_answer", ErrorForm::Object,
                  ipc::as_task<process_offer_like<&CallingService::process_answer>>);
  table.add_async("process_hangup", ErrorForm::Object, ipc::as_task<process_hangup>);
  table.add_async("process_ice_candidate", ErrorForm::Object, ipc::as_task<process_ice_candidate>);
}

}  // namespace ostrel::commands
