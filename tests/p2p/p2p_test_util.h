#include <gtest/gtest.h>

// Helpers for the network service tests: run a coroutine to its end on a
// one-thread io_context, start services on loopback, and wait for events.
// Tests wait for the event or answer they assert on (wait_event, or a loop
// over a command's answer until it holds), never for a fixed time; limits
// are safety nets, not the mend for a test that fails under load.
#pragma once

// g++ 12 misreads Asio's coroutine frame allocator in test coroutines (a
// false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <functional>
#include <memory>

#include "src/p2p/network.h"

namespace ostrel::p2p::test {

namespace asio = boost::asio;

// Runs `task` on `io` until it ends, then stops everything still running.
template <class T>
T run_test(asio::io_context& io, asio::awaitable<T> task) {
  std::exception_ptr failure;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) result = std::move(v);
    io.stop();
  });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_test(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A service built on its own strand and not running (handlers are called
// directly); stop() shuts its swarm.
struct IdleService {
  std::unique_ptr<NetworkService> service;
  NetworkHandle handle;
  EventReceiver events;
  asio::strand<asio::any_io_executor> strand;

  // Runs `f(service)` on the service's strand.
  template <class F>
  asio::awaitable<void> on_strand(F f) {
    co_await asio::co_spawn(strand, f(*service), asio::use_awaitable);
  }
  asio::awaitable<void> stop() {
    co_await asio::co_spawn(strand, service->swarm().shutdown(), asio::use_awaitable);
  }
};

// Who a service is: its key and the identity service it signs with.
struct ServiceIdentity {
  netstack::IdentityKey key;
  std::shared_ptr<services::IdentityService> identity;
};

// A service with a key of its own (no identity service). Coroutine
// arguments are passed named, never as default arguments or temporaries:
// g++ 12 destroys those twice.
inline asio::awaitable<IdleService> make_idle_service_as(NetworkConfig config, ServiceIdentity who) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  std::optional<Result<NetworkService::Parts>> built;
  co_await asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        // Tests connect their services by address. With mDNS on, the
        // services of every test running at once find and dial each other.
        config.feature_switches.mdns = false;
        built.emplace(NetworkService::create(strand, config, who.identity, who.key));
        co_return;
      },
      asio::use_awaitable);
  auto& parts = *built;
  if (!parts) throw std::runtime_error(parts.error().display());
  co_return IdleService{std::move(parts->service), std::move(parts->handle), std::move(parts->events), strand};
}

inline asio::awaitable<IdleService> make_idle_service(NetworkConfig config = {}) {
  ServiceIdentity who{netstack::IdentityKey::generate(), nullptr};
  auto idle = co_await make_idle_service_as(std::move(config), std::move(who));
  co_return idle;
}

// A running service; its events are collected as they come.
struct RunningService {
  NetworkHandle handle;
  PeerId peer;
  std::shared_ptr<std::vector<NetworkEvent>> events = std::make_shared<std::vector<NetworkEvent>>();
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);

  // Waits (at most `limit`) for an event matching `pred`; nullopt if none.
  asio::awaitable<std::optional<NetworkEvent>> wait_event(std::function<bool(const NetworkEvent&)> pred,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& e : *events)
        if (pred(e)) co_return e;
      if (std::chrono::steady_clock::now() >= end) co_return std::nullopt;
      co_await sleep_for(std::chrono::milliseconds(10));
    }
  }
  asio::awaitable<void> wait_ended() {
    while (!*ended) co_await sleep_for(std::chrono::milliseconds(10));
  }
};

// `prepare` (when set) is given the built service before it runs, to hand it services.
inline asio::awaitable<RunningService> start_service_as(NetworkConfig config, ServiceIdentity who,
                                                        std::function<void(NetworkService&)> prepare) {
  auto ex = co_await asio::this_coro::executor;
  auto idle = co_await make_idle_service_as(std::move(config), std::move(who));
  if (prepare) prepare(*idle.service);
  RunningService r{idle.handle, idle.service->swarm().local_peer_id()};
  auto events = r.events;
  auto ended = r.ended;
  asio::co_spawn(
      ex,
      [](EventReceiver rx, std::shared_ptr<std::vector<NetworkEvent>> out) -> asio::awaitable<void> {
        while (auto e = co_await rx.receive()) out->push_back(std::move(*e));
      }(std::move(idle.events), events),
      asio::detached);
  auto listening = std::make_shared<std::optional<Result<void>>>();
  asio::co_spawn(idle.strand, NetworkService::run(std::move(idle.service), [listening](Result<void> r) { *listening = r; }),
                 [ended](std::exception_ptr) { *ended = true; });
  while (!*listening) co_await sleep_for(std::chrono::milliseconds(5));
  if (!**listening) throw std::runtime_error((*listening)->error().display());
  co_return r;
}

inline asio::awaitable<RunningService> start_service(NetworkConfig config = {}) {
  ServiceIdentity who{netstack::IdentityKey::generate(), nullptr};
  std::function<void(NetworkService&)> prepare;
  auto running = co_await start_service_as(std::move(config), std::move(who), std::move(prepare));
  co_return running;
}

template <class T>
bool is(const NetworkEvent& e) {
  return std::holds_alternative<T>(e);
}

// The service's TCP address on 127.0.0.1, once it listens there.
inline asio::awaitable<Multiaddr> loopback_address(const RunningService& s) {
  for (int i = 0; i < 200; ++i) {
    for (const auto& a : (co_await s.handle.get_listening_addresses()).value())
      if (a.starts_with("/ip4/127.0.0.1/tcp/")) co_return Multiaddr::from_string(a).value();
    co_await sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("no loopback address");
}

// Shuts the service down and waits until it has ended.
inline asio::awaitable<void> shut_down(RunningService& s) {
  EXPECT_TRUE(co_await s.handle.shutdown());
  co_await s.wait_ended();
}

}  // namespace ostrel::p2p::test

// ASSERT_* returns, which a coroutine cannot: this fails the test and ends
// the coroutine.
#define CO_ASSERT(cond)                    \
  do {                                     \
    if (!(cond)) {                         \
      ADD_FAILURE() << "failed: " #cond;   \
      co_return;                           \
    }                                      \
  } while (0)
