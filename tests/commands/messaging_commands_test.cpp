/*
 * Calls the messaging and calling commands by name through a dispatcher and checks their replies,
 * their refusals and what the services keep afterwards. The fixture puts Alice's services and a
 * stopped network state into the application state, while Bob's services are called directly as
 * the other end that has to accept her records. Each call runs the io_context until it has no work
 * left, so a test reads as a plain sequence of requests. Arguments go in as a JSON value or, where
 * repeated keys matter, as text, because a JSON object cannot hold a key twice.
 */
#include "src/commands/messaging/messaging_commands.h"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/commands/calling/calling_commands.h"
#include "src/commands/network/network_state.h"
#include "src/ipc/dispatcher.h"
#include "src/ipc/request_json.h"
#include "tests/services/messaging_fixture.h"

namespace ostrel::commands {
namespace {

using ipc::Json;

// The messaging and calling commands over one installation (Alice) whose
// contact Bob has been granted chat and call; the network is not running.
class MessagingCommandsTest : public ::testing::Test {
 protected:
  // The dispatcher is built over a table that is still empty and sees the commands registered
  // below. The objects handed over here must stay declared before app_ and dispatcher_.
  MessagingCommandsTest() : app_(state_, events_), dispatcher_(table_, app_, ioc_.get_executor()) {
    alice_ = services::test::make_party("Alice");
    bob_ = services::test::make_party("Bob");
    services::test::befriend(alice_, bob_);
    // This grant works one way, on Alice's side. A test in which Bob takes a call record from
    // Alice has to grant her on his side as well.
    services::test::grant(alice_, bob_, "call");
    register_messaging_commands(table_);
    register_calling_commands(table_);
    state_.manage(alice_.messaging, {"messagingService"});
    state_.manage(alice_.calling, {"callingService"});
    // The state is present but holds no handle, so commands that need the network report it as not
    // initialized.
    state_.manage(std::make_shared<NetworkState>(ioc_.get_executor()), {"networkState", "network"});
  }

  ipc::Reply call(std::string_view name, const Json& args) {
    std::optional<ipc::Reply> out;
    // The resolver refers to a local variable, which holds because the context is run to its end
    // before this function returns.
    ipc::Resolver resolve = [&](ipc::Reply r) { out = std::move(r); };
    EXPECT_TRUE(dispatcher_.invoke(name, ipc::RequestBody(args), resolve)) << name;
    // The previous call left the context stopped; without the restart, run() would return before
    // this command had done its work.
    ioc_.restart();
    ioc_.run();
    // A command that never answered yields a default Reply, so the empty optional is not read.
    return out.value_or(ipc::Reply{});
  }
  // A request as the page's text carries it, repeated keys and all.
  ipc::Reply call_text(std::string_view name, std::string_view text) {
    auto parsed = ipc::parse_bounded_json(text);
    // Malformed text is caught here, so a slip in a test's own input cannot pass for a refusal by
    // the command.
    EXPECT_FALSE(parsed.value.is_discarded()) << text;
    std::optional<ipc::Reply> out;
    ipc::Resolver resolve = [&](ipc::Reply r) { out = std::move(r); };
    // The repeated keys travel beside the parsed value, which by itself no longer shows that a key
    // came twice.
    EXPECT_TRUE(dispatcher_.invoke(
        name, ipc::RequestBody(ipc::ParsedBody{std::move(parsed.value), std::move(parsed.repeated)}), resolve));
    ioc_.restart();
    ioc_.run();
    return out.value_or(ipc::Reply{});
  }
  Json ok(std::string_view name, const Json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args.dump() << ": " << r.value.dump();
    return r.value;
  }
  // The error a command fails with: the ErrorResponse code, or the argument error text.
  std::string error_of(std::string_view name, const Json& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args.dump();
    // Failures come in two shapes: an object, of which the code is returned, and a plain string
    // such as "invalid args ...", which is returned whole.
    return r.value.is_object() ? r.value.value("code", "") : r.value.get<std::string>();
  }

  boost::asio::io_context ioc_;
  ipc::AppState state_;
  ipc::EventHub events_;
  ipc::AppHandle app_;
  ipc::CommandTable table_;
  ipc::Dispatcher dispatcher_;
  services::test::Party alice_;
  services::test::Party bob_;
};

TEST_F(MessagingCommandsTest, a_message_sent_without_a_network_is_stored_pending) {
  // The command fails, yet the message has been stored by then; the page read next shows it as
  // pending.
  EXPECT_EQ(error_of("send_message", {{"peerId", bob_.peer_id}, {"content", "hi"}}), "NETWORK_NOT_INITIALIZED");
  auto page = ok("get_messages", {{"peerId", bob_.peer_id}});
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["status"], "pending");
  EXPECT_EQ(page[0]["contentType"], "text");
  EXPECT_EQ(page[0]["content"], "hi");
  EXPECT_TRUE(page[0]["replyToMessageId"].is_null());
  EXPECT_TRUE(page[0]["editedAt"].is_null());

  // The edit is stored and waits for the peer like the message: a success.
  const std::string id = page[0]["messageId"];
  EXPECT_EQ(ok("edit_message", {{"messageId", id}, {"newContent", "hey"}, {"peerId", bob_.peer_id}}), nullptr);
  EXPECT_EQ(ok("get_messages", {{"peerId", bob_.peer_id}})[0]["content"], "hey");
  auto pending = alice_.messaging->pending_deliveries(bob_.peer_id, 10).value();
  // Two deliveries wait for Bob: first the message itself, with no edit event, then the edit,
  // which names the same message. The edit does not replace the queued message.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_TRUE(pending[0].edit_event_id.empty());
  EXPECT_EQ(pending[1].message_id, id);
  // An edit that is not stored fails, and the row keeps its text.
  EXPECT_EQ(error_of("edit_message", {{"messageId", id}, {"newContent", std::string(2 << 20, 'x')},
                                      {"peerId", bob_.peer_id}}),
            "VALIDATION_ERROR");
  // The refused text was 2 << 20 = 2,097,152 characters long.
  EXPECT_EQ(ok("get_messages", {{"peerId", bob_.peer_id}})[0]["content"], "hey");
  // The one message in this conversation is Alice's own, so it does not count as unread.
  EXPECT_EQ(ok("get_total_unread_count", Json::object()), 0);
  EXPECT_EQ(ok("get_conversations", Json::object())[0]["peerId"], bob_.peer_id);
}

TEST_F(MessagingCommandsTest, arguments_are_checked_before_the_service_runs) {
  struct Case {
    const char* command;
    Json args;
    const char* error;  // a part of the refusal
  };
  // Several values sit just outside a limit: 4294967296 is 2^32, one more than 32 bits hold, and
  // 256 is one more than a byte holds. The array form has six entries where the record has seven,
  // the signature being absent.
  const Case cases[] = {
      {"send_message", {{"peerId", bob_.peer_id}}, "missing required key content"},
      {"get_messages", {{"peerId", bob_.peer_id}, {"beforeTimestamp", 1.5}}, "invalid args `beforeTimestamp`"},
      {"send_message", {{"peerId", "someone"}, {"content", "x"}}, "PERMISSION_DENIED"},
      {"send_ice_candidate", {{"callId", "c"}, {"candidate", "x"}, {"sdpMlineIndex", -1}}, "invalid args"},
      {"send_ice_candidate", {{"callId", "c"}, {"candidate", "x"}, {"sdpMlineIndex", 4294967296}}, "invalid args"},
      {"process_hangup", {{"callId", "c"}, {"senderPeerId", "p"}, {"timestamp", 1}, {"signature", Json::array()}},
       "missing required key reason"},
      {"process_offer",
       {{"callId", "c"}, {"callerPeerId", "p"}, {"calleePeerId", "q"}, {"sdp", ""}, {"timestamp", 1},
        {"signature", {256}}},
       "invalid args `signature`"},
      {"process_ice_candidate", {{"params", Json::array({"c", "p", "x", nullptr, nullptr, 1})}}, "invalid args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string e = error_of(c.command, c.args);
    // A substring is enough, since the argument errors also carry the command's name and the key,
    // while the others are bare codes.
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }
  // No message was stored in this test, so what this shows is that a limit of zero is accepted and
  // not refused.
  EXPECT_EQ(ok("get_messages", {{"peerId", bob_.peer_id}, {"limit", 0}}), Json::array());
}

TEST_F(MessagingCommandsTest, call_records_carry_their_defaults_and_verify_on_the_peer) {
  auto hangup = ok("hangup_call", {{"callId", "c1"}});
  EXPECT_EQ(hangup["reason"], "normal");
  // The default stands in for an absent reason only; an empty one that was given is kept as it is.
  EXPECT_EQ(ok("hangup_call", {{"callId", "c1"}, {"reason", ""}})["reason"], "");
  auto ice = ok("send_ice_candidate", {{"callId", "c1"}, {"candidate", "candidate:1"}, {"sdpMlineIndex", 0}});
  EXPECT_TRUE(ice["sdpMid"].is_null());
  // Index 0 is a real value and must not be taken for a missing one, unlike the omitted sdpMid,
  // which comes out as null.
  EXPECT_EQ(ice["sdpMlineIndex"], 0);
  auto offer = ok("start_call", {{"calleePeerId", bob_.peer_id}, {"sdp", "v=0"}});
  EXPECT_EQ(offer["signature"].size(), 64u);

  // Bob's installation takes the records as they came (object and array forms).
  services::test::grant(bob_, alice_, "call");
  // The timestamp and signature are copied from Alice's reply unchanged, so Bob checks exactly the
  // record she signed.
  services::CallOffer received{offer["callId"], offer["callerPeerId"], offer["calleePeerId"], offer["sdp"],
                               offer["timestamp"], offer["signature"].get<std::vector<std::uint8_t>>()};
  EXPECT_TRUE(bob_.calling->process_offer(received));
  services::IceCandidate candidate;
  // read() returns an error when there is one, so false means success. The array lists the seven
  // fields in order, with null for sdpMid and 0 for the line index.
  EXPECT_FALSE(ipc::ArgReader<services::IceCandidate>::read(
      Json::array({ice["callId"], ice["senderPeerId"], ice["candidate"], nullptr, 0, ice["timestamp"],
                   ice["signature"]}),
      candidate));
  EXPECT_TRUE(bob_.calling->process_ice_candidate(candidate));
}

// process_ice_candidate as the page's text carries it: each key of the
// record is taken once; other keys given twice, or "params" itself given
// twice, change nothing. The repeated values equal the first ones, so only
// the repetition can be refused.
TEST_F(MessagingCommandsTest, an_ice_candidate_in_text_takes_each_of_its_keys_once) {
  // Bob makes the candidate because the command under test runs on Alice's installation and needs
  // a record from the other side.
  auto ice = bob_.calling->send_ice_candidate("c1", "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host",
                                              std::string("0"), 0);
  ASSERT_TRUE(ice);
  const Json record = ice_candidate_to_json(*ice);
  const std::string whole = record.dump();
  const std::string open = whole.substr(0, whole.size() - 1);  // without the closing brace
  // Adds one repeated key and closes the record again: for "callId" it yields ,"callId":"c1"}
  // since the doubled brace in the format prints as one.
  auto again = [&](const char* key) { return fmt::format(R"(,"{}":{}}})", key, record[key].dump()); };
  const std::string refused = "invalid args `params` for command `process_ice_candidate`: duplicate field ";
  struct Case {
    std::string args;
    std::string error;  // empty: accepted
  };
  // In the third case the first "params" is incomplete and names another call, so acceptance shows
  // that the later one is used. The accepted cases all deliver the same signed candidate, which
  // must be taken each time.
  const Case cases[] = {
      {R"({"params":)" + whole + "}", ""},
      {R"({"params":)" + open + R"(,"extra":1,"extra":[2]}})", ""},
      {R"({"params":{"callId":"other"},"params":)" + whole + "}", ""},
      {R"({"params":)" + open + again("callId") + "}", refused + "`callId`"},
      {R"({"params":)" + open + again("sdpMid") + "}", refused + "`sdpMid`"},
      {R"({"params":)" + open + again("sdpMlineIndex") + "}", refused + "`sdpMlineIndex`"},
      {R"({"params":)" + open + again("signature") + "}", refused + "`signature`"},
      // Keys after "params" grow the body's object once params is read.
      {R"({"params":)" + open + again("candidate") + R"(,"a":1,"b":{"c":[2]},"d":"e"})", refused + "`candidate`"},
      {R"({"params":)" + open + R"(,"extra":1)" + again("timestamp") + "}", refused + "`timestamp`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto reply = call_text("process_ice_candidate", c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_EQ(reply.value, nullptr);
    } else {
      EXPECT_FALSE(reply.ok);
      // The whole text is compared, so the refusal has to name the very key that was repeated.
      EXPECT_EQ(reply.value, c.error);
    }
  }
}

}  // namespace
}  // namespace ostrel::commands
