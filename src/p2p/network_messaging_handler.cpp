// The messaging protocol in the network service: inbound requests are
// decoded, handed to the messaging service and answered; an accepted direct
// message is announced, then acknowledged to its sender with a signed
// "delivered" record; acknowledgements of ours are checked on arrival and
// written in batches on the check threads, so that the loop does not wait
// for a send's commit; pending messages and edits are resent to a peer that
// connects, and an edit leaves the pending ones when the peer accepts it.
// Lines caused by peers are logged at debug level and never carry message
// content; a store failure is answered "Internal error".
#include <boost/asio/steady_timer.hpp>

#include "src/logging/log.h"
#include "src/p2p/checks_pool.h"
#include "src/p2p/network.h"
#include "src/records/messaging_message_decoder.h"
#include "src/records/messaging_records.h"
#include "src/services/messaging_service.h"

// g++ 12 misreads Asio's coroutine frame allocator in some coroutines here
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::p2p {
namespace {

namespace rr = netstack::request_response;
constexpr std::string_view kLog = kNetworkLogTarget;
constexpr std::chrono::seconds kResendInterval{60};

records::MessagingResponse failure(std::optional<std::string> message_id, std::string error) {
  return records::MessagingResponse{false, std::move(message_id), std::move(error)};
}

// What a refusal tells the peer: the error's display text, except that a
// store failure stays on this device.
std::string refusal_text(const AppError& e) {
  if (e.kind() == ErrorKind::Database || e.kind() == ErrorKind::DatabaseString) {
    OSTREL_WARN(kLog, "Store failure while answering a messaging request: {}", e.display());
    return "Internal error";
  }
  return e.display();
}

// The message an "edit:<message id>:<counter>" event edits.
std::string edited_message_id(std::string_view event_id) {
  const auto first = event_id.find(':');
  const auto last = event_id.rfind(':');
  if (first == std::string_view::npos || last <= first) return {};
  return std::string(event_id.substr(first + 1, last - first - 1));
}

void answer(rr::Behaviour& behaviour, rr::ResponseChannel channel, const records::MessagingResponse& response) {
  if (!behaviour.send_response(std::move(channel), records::encode_messaging_response(response))) {
    OSTREL_DEBUG(kLog, "Failed to send messaging response: {}", records::debug_text(response));
  }
}

}  // namespace

awaitable<void> NetworkService::handle_messaging_event(rr::Event event) {
  auto& behaviour = swarm_->behaviour().messaging;
  if (auto* f = std::get_if<rr::OutboundFailure>(&event)) {
    OSTREL_DEBUG(kLog, "Messaging request to {} failed: {}", f->peer.to_base58(), f->error.message());
    // Named, not temporaries in the co_await: g++ 12 destroys those twice.
    std::optional<records::MessagingResponse> none;
    std::optional<netstack::ConnectionId> lost;
    if (f->error == rr::Error::connection_closed) lost = f->connection;
    co_await resend_finished(f->id, std::move(none), lost);
    co_return;
  }
  if (auto* r = std::get_if<rr::ResponseReceived>(&event)) {
    // A message's delivery is known from the peer's acknowledgement; an
    // edit's from this answer.
    auto response = records::decode_messaging_response(r->response);
    if (response) {
      OSTREL_DEBUG(kLog, "Messaging response from {}: {}", r->peer.to_base58(), records::debug_text(*response));
    } else {
      OSTREL_DEBUG(kLog, "Undecodable messaging response from {}: {}", r->peer.to_base58(),
                   clip_peer_text(response.error().message));
    }
    lost_redials_.erase(r->peer);
    std::optional<records::MessagingResponse> answered;
    if (response) answered = std::move(*response);
    co_await resend_finished(r->id, std::move(answered));
    co_return;
  }
  if (auto* f = std::get_if<rr::InboundFailure>(&event)) {
    OSTREL_DEBUG(kLog, "Inbound messaging request from {} failed: {}", f->peer.to_base58(), f->error.message());
    co_return;
  }
  auto* r = std::get_if<rr::RequestReceived>(&event);
  if (!r) co_return;

  const std::string peer = r->peer.to_base58();
  auto reply = [&](const records::MessagingResponse& response) { answer(behaviour, std::move(r->channel), response); };

  auto envelope = records::decode_messaging_request(r->request);
  if (!envelope) {
    // An envelope that does not decode gets no answer.
    OSTREL_DEBUG(kLog, "Undecodable messaging request from {}: {}", peer, clip_peer_text(envelope.error().message));
    behaviour.refuse(std::move(r->channel), rr::Error::malformed);
    co_return;
  }
  auto decoded = records::decode_messaging_message(envelope->payload);
  if (!decoded) {
    const std::string why = decoded.error().describe();
    OSTREL_DEBUG(kLog, "Failed to decode messaging payload: {}", clip_peer_text(why));
    reply(failure(std::nullopt, "Failed to decode: " + why));
    co_return;
  }
  const std::string message_id = records::message_id_of(*decoded);
  // The id as logged: at most kMaxRecordIdBytes, but any bytes.
  const std::string shown_id = clip_peer_text(message_id);
  if (!messaging_service_) {
    OSTREL_DEBUG(kLog, "No messaging service configured, cannot process {}", records::messaging_message_tag(*decoded));
    reply(failure(message_id, "Messaging service not available"));
    co_return;
  }
  auto& service = *messaging_service_;

  if (auto* m = std::get_if<records::DirectMessage>(&*decoded)) {
    auto receipt = service.receive_message(*m, peer);
    if (!receipt) {
      OSTREL_DEBUG(kLog, "Message {} from {} refused: {}", shown_id, peer, clip_peer_text(receipt.error().display()));
      reply(failure(message_id, refusal_text(receipt.error())));
      co_return;
    }
    reply(records::MessagingResponse{true, message_id, std::nullopt});
    if (*receipt == services::MessageReceipt::AlreadyHeld) co_return;
    const bool stored = *receipt == services::MessageReceipt::Stored;
    if (stored) {
      NetworkEvent ev = events::MessageReceived{peer, "messaging", {}};
      co_await send_event(std::move(ev));
    }
    // Stored now, held from before or deleted here since: the sender hears
    // that it arrived.
    if (auto ack = service.build_ack(*m)) {
      behaviour.send_request(r->peer, records::encode_request_for(*ack));
    } else {
      OSTREL_DEBUG(kLog, "Cannot acknowledge message {}: {}", shown_id, ack.error().display());
    }
    if (stored) {
      if (auto hashes = service.received_attachment_hashes(*m)) {
        fetch_message_attachments(r->peer, std::move(*hashes));
      } else {
        OSTREL_DEBUG(kLog, "Attachments of message {} not read: {}", shown_id, hashes.error().display());
      }
    }
    co_return;
  }
  if (auto* a = std::get_if<records::MessageAck>(&*decoded)) {
    // Checked beside the loop: while a send's commit holds the store, the
    // loop goes on with the next event.
    auto task = answer_ack(std::move(r->channel), std::move(*a), peer);
    swarm_->swarm().spawn(std::move(task), "messaging acknowledgement");
    co_return;
  }
  auto& edit = std::get<records::EditMessage>(*decoded);
  auto applied = service.apply_incoming_edit(peer, edit);
  if (!applied) {
    OSTREL_DEBUG(kLog, "Edit of {} from {} refused: {}", shown_id, peer, clip_peer_text(applied.error().display()));
    reply(failure(message_id, refusal_text(applied.error())));
    co_return;
  }
  // Taken, also when it was taken before or a newer edit is held: the
  // success is the sender's acknowledgement of the edit.
  reply(records::MessagingResponse{true, message_id, std::nullopt});
  if (*applied != services::EditReceipt::Applied) co_return;
  if (auto hashes = service.edited_attachment_hashes(peer, edit)) {
    fetch_message_attachments(r->peer, std::move(*hashes));
  } else {
    OSTREL_DEBUG(kLog, "Attachments of edit {} not read: {}", shown_id, hashes.error().display());
  }
  NetworkEvent ev = events::MessageReceived{peer, "messaging", {}};
  co_await send_event(std::move(ev));
}

awaitable<void> NetworkService::answer_ack(rr::ResponseChannel channel, records::MessageAck ack, std::string peer) {
  // Named, not a temporary in the co_await: g++ 12 destroys those twice.
  auto check = [service = messaging_service_, &ack] { return service->check_ack(ack); };
  auto checked = co_await run_checks(std::move(check));
  auto& behaviour = swarm_->behaviour().messaging;
  if (!checked) {
    OSTREL_DEBUG(kLog, "Acknowledgement of {} from {} refused: {}", clip_peer_text(ack.message_id), peer,
                 clip_peer_text(checked.error().display()));
    answer(behaviour, std::move(channel), failure(ack.message_id, refusal_text(checked.error())));
    co_return;
  }
  answer(behaviour, std::move(channel), records::MessagingResponse{true, ack.message_id, std::nullopt});
  if (acks_.add(std::move(*checked))) {
    swarm_->swarm().spawn(write_acks_later(), "messaging acknowledgement write");
  } else if (acks_.full()) {
    co_await write_acks_beside_loop();
  }
}

std::vector<NetworkEvent> NetworkService::write_queued_acks() {
  if (acks_.empty() || !messaging_service_) return {};
  const auto acks = acks_.take();
  return acks_written(acks, messaging_service_->apply_acks(acks));
}

std::vector<NetworkEvent> NetworkService::acks_written(const std::vector<db::OwnMessageAck>& acks,
                                                       const Result<std::vector<bool>>& changed) {
  std::vector<NetworkEvent> out;
  if (!changed) {
    // The messages stay pending; their next resend is acknowledged again.
    OSTREL_WARN(kLog, "{} acknowledgements not written: {}", acks.size(), changed.error().display());
    return out;
  }
  for (std::size_t i = 0; i < acks.size(); ++i) {
    if (!(*changed)[i]) continue;
    const auto& a = acks[i];
    const auto status = a.read ? records::AckStatus::Read : records::AckStatus::Delivered;
    out.emplace_back(events::MessageAckReceived{a.message_id, a.conversation_id,
                                                std::string(records::ack_status_text(status)), a.at});
  }
  return out;
}

awaitable<void> NetworkService::write_acks_later() {
  boost::asio::steady_timer timer(swarm_->swarm().get_executor(), kAckWriteDelay);
  // Cancelled at shutdown: finish() writes what is left.
  if (auto [ec] = co_await timer.async_wait(netstack::use_nothrow); ec) co_return;
  co_await write_acks_beside_loop();
}

awaitable<void> NetworkService::write_acks_beside_loop() {
  if (acks_.empty() || !messaging_service_) co_return;
  const auto acks = acks_.take();
  auto write = [service = messaging_service_, &acks] { return service->apply_acks(acks); };
  auto changed = co_await run_checks(std::move(write));
  co_await send_events(acks_written(acks, changed));
}

awaitable<void> NetworkService::send_events(std::vector<NetworkEvent> events) {
  for (auto& ev : events) co_await send_event(std::move(ev));
}

void NetworkService::resend_pending_messages(const PeerId& peer) {
  if (!messaging_service_) return;
  // What was acknowledged is not pending any more.
  if (auto written = write_queued_acks(); !written.empty()) {
    swarm_->swarm().spawn(send_events(std::move(written)), "messaging acknowledgement events");
  }
  if (!resend_timer_started_) {
    resend_timer_started_ = true;
    swarm_->swarm().spawn(resend_every_minute(), "messaging resend timer");
  }
  if (!resends_.idle(peer)) return;
  auto pending = messaging_service_->pending_deliveries(peer.to_base58(), services::kResendBatchLimit);
  if (!pending) {
    OSTREL_DEBUG(kLog, "Pending messages to {} not read: {}", peer.to_base58(), pending.error().display());
    return;
  }
  if (pending->empty()) return;
  OSTREL_DEBUG(kLog, "Resending {} pending messages and edits to {}", pending->size(), peer.to_base58());
  std::vector<MessagingResendQueue::Request> requests;
  requests.reserve(pending->size());
  for (auto& p : *pending) requests.push_back({std::move(p.request), std::move(p.edit_event_id)});
  resends_.fill(peer, std::move(requests));
  send_next_resend(peer);
}

void NetworkService::send_pending_now(const PeerId& peer) {
  if (resends_.idle(peer)) {
    resend_pending_messages(peer);
  } else {
    resends_.again(peer);
  }
}

void NetworkService::send_next_resend(const PeerId& peer) {
  auto request = resends_.take(peer);
  if (!request) return;
  const auto id = swarm_->behaviour().messaging.send_request(peer, std::move(request->bytes));
  resends_.sent(id, peer, std::move(request->edit));
}

awaitable<void> NetworkService::resend_finished(rr::RequestId id, std::optional<records::MessagingResponse> response,
                                                std::optional<netstack::ConnectionId> lost) {
  auto done = resends_.finished(id, lost.has_value());
  if (!done) co_return;
  if (lost) {
    messages_lost(done->peer, *lost);
    co_return;
  }
  if (done->direct) co_return;
  if (!done->edit.empty() && response && messaging_service_) {
    // Taken, or refused because the peer no longer holds the message.
    const bool accepted = response->success;
    const bool lacks_message = !accepted && response->error == AppError::not_found("Message not found").display();
    if (accepted || lacks_message) {
      const std::string peer = done->peer.to_base58();
      const std::string message_id = edited_message_id(done->edit);
      auto settle = [service = messaging_service_, &peer, &done, &message_id, accepted] {
        return service->edit_answered(peer, done->edit, message_id, accepted);
      };
      auto settled = co_await run_checks(std::move(settle));
      if (!settled) OSTREL_DEBUG(kLog, "Edit {} not settled: {}", done->edit, settled.error().display());
    }
  }
  if (done->again) {
    resend_pending_messages(done->peer);
  } else {
    send_next_resend(done->peer);
  }
}

void NetworkService::messages_lost(const PeerId& peer, netstack::ConnectionId on) {
  // The request may fail before its connection is seen closing; the
  // connection may also stay, when only the stream failed.
  if (swarm_->swarm().connection_info(on)) {
    lost_on_.insert_or_assign(on, peer);
    return;
  }
  send_lost_again(peer);
}

void NetworkService::send_lost_again(const PeerId& peer) {
  if (!swarm_->swarm().connections_to(peer).empty()) {
    send_pending_now(peer);
    return;
  }
  // No connection is left: the next one resends what is pending. A peer that
  // drops every connection before answering is not dialled again and again.
  if (!messaging_service_ || !lost_redials_.insert(peer).second) return;
  if (auto d = swarm_->swarm().dial(peer); !d) {
    OSTREL_DEBUG(kLog, "Lost messages to {} wait: {}", peer.to_base58(), d.error().message());
  }
}

awaitable<void> NetworkService::resend_every_minute() {
  boost::asio::steady_timer timer(swarm_->swarm().get_executor());
  for (;;) {
    timer.expires_after(kResendInterval);
    auto [ec] = co_await timer.async_wait(netstack::use_nothrow);
    if (ec) co_return;
    std::vector<PeerId> peers;
    for (const auto& [peer, info] : connected_peers_) peers.push_back(peer);
    for (const auto& peer : peers) resend_pending_messages(peer);
  }
}

}  // namespace ostrel::p2p
