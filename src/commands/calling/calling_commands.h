// The call-signalling commands: four build and sign one of the local
// identity's call records and return it; four verify a record a peer
// produced and return null. None of them carries anything to a peer.
#pragma once

#include "src/ipc/arg_reader.h"
#include "src/ipc/command_table.h"
#include "src/services/calling_service.h"

namespace ostrel::ipc {

// "params" of process_ice_candidate: an object with the seven keys (sdpMid
// and sdpMlineIndex may be null or absent, other keys ignored) or an array
// of the seven values in order.
template <>
struct ArgReader<services::IceCandidate> {
  static ArgError read(const Json& v, services::IceCandidate& out);
};

}  // namespace ostrel::ipc

namespace ostrel::commands {

void register_calling_commands(ipc::CommandTable& table);

// The records' JSON forms; keys in their fixed order, absent values as null.
ipc::Json call_offer_to_json(const services::CallOffer& o);
ipc::Json call_hangup_to_json(const services::CallHangup& h);
ipc::Json ice_candidate_to_json(const services::IceCandidate& c);

}  // namespace ostrel::commands
