// The command exchange: how a handle's operation turns the service's reply,
// a dropped command or a closed channel into its result.
#include <gtest/gtest.h>

#include "tests/p2p/p2p_test_util.h"

namespace ostrel::p2p {
namespace {

using test::run_test;
namespace asio = boost::asio;

// An unset error means that success is expected, and text then goes unused.
struct ReplyCase {
  const char* name;
  NetworkResponse reply;
  std::optional<ErrorKind> error;
  std::string text;
};

// An error reply becomes a Network error with its text untouched. A reply of a kind that the
// operation did not ask for becomes Internal, so that a mix-up inside the program does not look
// like a network fault.
TEST(ReplyMapping, OkOperationsMapEveryReplyKind) {
  const ReplyCase cases[] = {
      {"ok", resp::Ok{}, std::nullopt, ""},
      {"error text passes unchanged", resp::Error{"Relay address must contain peer ID (/p2p/...)"}, ErrorKind::Network,
       "Relay address must contain peer ID (/p2p/...)"},
      {"another kind", resp::Addresses{}, ErrorKind::Internal, "Unexpected response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = expect_ok(c.reply);
    ASSERT_EQ(r.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(r.error().kind(), *c.error);
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

// A fake service: answers each command it takes with `answer`, or drops it
// unanswered when `answer` gives nothing.
asio::awaitable<void> fake_service(std::shared_ptr<CommandChannel> ch, int count,
                                   std::function<std::optional<NetworkResponse>(const NetworkCommand&)> answer) {
  // The count bounds the loop, so the coroutine ends by itself after the expected commands; a test
  // that adds a call has to raise it.
  for (int i = 0; i < count; ++i) {
    auto item = co_await ch->receive();
    // Nothing is received once the channel has closed.
    if (!item) co_return;
    // Without an answer the item is destroyed at the end of this round together with its reply
    // sender, and that is how the waiting caller learns that its command was dropped.
    if (auto r = answer(item->command); r && item->reply) item->reply->send(std::move(*r));
  }
}

TEST(NetworkHandle, TypedOperationsTakeTheirPayload) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<CommandChannel>(ex);
    NetworkHandle h(ch);
    // Three commands for the three calls below, each answered by its type. The last gets Stats
    // where addresses are due, so the call must fail instead of returning an empty list.
    asio::co_spawn(ex, fake_service(ch, 3, [](const NetworkCommand& c) -> std::optional<NetworkResponse> {
      if (std::holds_alternative<cmd::GetStats>(c)) {
        NetworkStats st;
        st.connected_peers = 2;
        return resp::Stats{st};
      }
      if (std::holds_alternative<cmd::GetConnectedPeers>(c)) return resp::Peers{};
      return resp::Stats{};  // the wrong kind for GetListeningAddresses
    }), asio::detached);
    auto stats = co_await h.get_stats();
    EXPECT_TRUE(stats && stats->connected_peers == 2);
    auto peers = co_await h.get_connected_peers();
    EXPECT_TRUE(peers && peers->empty());
    auto addresses = co_await h.get_listening_addresses();
    CO_ASSERT(!(addresses));
    EXPECT_EQ(addresses.error().text(), "Unexpected response");
  }());
}

TEST(NetworkHandle, DroppedCommandIsUnexpectedAndClosedChannelIsUnavailable) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<CommandChannel>(ex);
    NetworkHandle h(ch);
    asio::co_spawn(ex, fake_service(ch, 1, [](const NetworkCommand&) { return std::optional<NetworkResponse>(); }),
                   asio::detached);
    auto dropped = co_await h.bootstrap();
    CO_ASSERT(!(dropped));
    EXPECT_EQ(dropped.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(dropped.error().text(), "Unexpected response");

    // Succeeds although the fake service has already finished: shutdown is content once its
    // command is queued and does not wait for a reply.
    EXPECT_TRUE(co_await h.shutdown());
    ch->close();
    // A closed channel refuses the command outright, which is a different error from a command
    // that was accepted and then dropped.
    auto stats = co_await h.get_stats();
    CO_ASSERT(!(stats));
    EXPECT_EQ(stats.error().kind(), ErrorKind::NetworkServiceUnavailable);
  }());
}

// A stalled service never holds a caller past the handle's deadline, whether
// the command waits for its answer or for room in a full channel; a command
// whose deadline passed before it found room is never queued.
TEST(NetworkHandle, StalledServiceFailsWithATimeOut) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Room for a single command, so that one unread item is enough to block the next sender.
    auto ch = std::make_shared<CommandChannel>(ex, 1);
    NetworkHandle h(ch, std::chrono::milliseconds(50));
    // Taken, never answered.
    auto taken = std::make_shared<std::vector<CommandItem>>();
    asio::co_spawn(ex, [ch, taken]() -> asio::awaitable<void> {
      auto item = co_await ch->receive();
      if (item) taken->push_back(std::move(*item));
    }, asio::detached);
    auto unanswered = co_await h.get_stats();
    CO_ASSERT(!unanswered);
    EXPECT_EQ(unanswered.error().kind(), ErrorKind::NetworkTimeout);
    CO_ASSERT(taken->size() == 1u);

    // The one place is taken and nobody receives: the send waits for room.
    EXPECT_TRUE(co_await ch->send(CommandItem{cmd::Bootstrap{}, std::nullopt}));
    auto no_room = co_await h.bootstrap();
    CO_ASSERT(!no_room);
    EXPECT_EQ(no_room.error().kind(), ErrorKind::NetworkTimeout);
    auto no_room_for_shutdown = co_await h.shutdown();
    CO_ASSERT(!no_room_for_shutdown);
    EXPECT_EQ(no_room_for_shutdown.error().kind(), ErrorKind::NetworkTimeout);
    // This is the item queued by hand, the one without a reply. The next one received is the
    // command sent after it, so neither the bootstrap nor the shutdown that timed out slipped in
    // between.
    auto first = co_await ch->receive();
    EXPECT_TRUE(first && std::holds_alternative<cmd::Bootstrap>(first->command) && !first->reply);
    EXPECT_TRUE(co_await ch->send(CommandItem{cmd::GetListeningAddresses{}, std::nullopt}));
    auto next = co_await ch->receive();
    EXPECT_TRUE(next && std::holds_alternative<cmd::GetListeningAddresses>(next->command));
  }());
}

// Contrasts two moments: callers already waiting when the channel closes see a dropped command,
// and those who come later see an unavailable service.
TEST(CommandChannel, CloseDropsQueuedCommandsAndRefusesLaterOnes) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<CommandChannel>(ex);
    NetworkHandle h(ch);
    auto results = std::make_shared<std::vector<Result<void>>>();
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [h, results]() -> asio::awaitable<void> { results->push_back(co_await h.bootstrap()); },
                     asio::detached);
    }
    // Let the three sends queue up, then end the service side.
    co_await test::sleep_for(std::chrono::milliseconds(20));
    // Destroys the three queued items along with their reply senders, which wakes their callers.
    ch->close();
    while (results->size() < 3) co_await test::sleep_for(std::chrono::milliseconds(5));
    for (const auto& r : *results) {
      CO_ASSERT(!(r));
      EXPECT_EQ(r.error().text(), "Unexpected response");
    }
    auto later = co_await h.get_stats();
    CO_ASSERT(!(later));
    EXPECT_EQ(later.error().kind(), ErrorKind::NetworkServiceUnavailable);
    EXPECT_EQ(later.error().text(), "Network service unavailable");
    auto shutdown = co_await h.shutdown();
    CO_ASSERT(!(shutdown));
    EXPECT_EQ(shutdown.error().kind(), ErrorKind::NetworkServiceUnavailable);
  }());
}

TEST(CommandChannel, FullChannelMakesSendersWaitForRoom) {
  asio::io_context io;
  run_test(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Two places, both filled by the loop below, so the third send has to wait.
    auto ch = std::make_shared<CommandChannel>(ex, 2);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(co_await ch->send(CommandItem{cmd::Bootstrap{}, std::nullopt}));
    bool third = false;
    asio::co_spawn(ex, [ch, &third]() -> asio::awaitable<void> {
      third = co_await ch->send(CommandItem{cmd::GetStats{}, std::nullopt});
    }, asio::detached);
    co_await test::sleep_for(std::chrono::milliseconds(20));
    // Still false after the pause: the sender is held back, neither refused nor let in beyond the
    // limit.
    EXPECT_FALSE(third);
    auto first = co_await ch->receive();
    // Taking one item frees one place, enough for the waiting send to finish. The loop below also
    // keeps the test alive until the coroutine has written to third, which it holds by reference.
    EXPECT_TRUE(first && std::holds_alternative<cmd::Bootstrap>(first->command));
    while (!third) co_await test::sleep_for(std::chrono::milliseconds(2));
    (void)co_await ch->receive();
    // The second Bootstrap was thrown away just above, so the late command comes last and the
    // order of sending is kept.
    auto last = co_await ch->receive();
    EXPECT_TRUE(last && std::holds_alternative<cmd::GetStats>(last->command));
  }());
}

}  // namespace
}  // namespace ostrel::p2p
