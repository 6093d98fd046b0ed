// A dispatcher with the identity and account commands over a fresh profile:
// an in-memory database, an accounts registry in a temporary folder, the
// deep-link queue, and a sink that records the events sent to the page.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "src/app/deep_link.h"
#include "src/commands/accounts/accounts_commands.h"
#include "src/commands/identity/identity_commands.h"
#include "src/ipc/dispatcher.h"
#include "src/services/accounts_service.h"
#include "src/services/identity_service.h"
#include "tests/db/db_test_util.h"

namespace ostrel::commands::test {

using ipc::Json;

class IdentityAccountsFixture : public ::testing::Test {
 protected:
  IdentityAccountsFixture()
      : app_(state_, events_),
        dispatcher_(table_, app_, ioc_.get_executor()),
        db_(db::test::open_memory_db()),
        accounts_(std::make_shared<services::AccountsService>(dir_.path(), dir_.path() / "profile-test")),
        identity_(std::make_shared<services::IdentityService>(db_)),
        pending_(std::make_shared<app::PendingDeepLink>()) {
    register_identity_commands(table_);
    register_accounts_commands(table_);
    state_.manage(db_, {"db"});
    state_.manage(accounts_, {"accountsService"});
    state_.manage(identity_, {"identityService"});
    pending_->set_unlocked_check([id = identity_] { return id->is_unlocked(); });
    state_.manage(pending_, {app::kPendingDeepLinkKey});
    events_.subscribe([this](std::string_view event, const std::string& payload) {
      events_seen_.push_back(std::string(event) + " " + payload);
    });
  }

  // Dispatches one command with a JSON argument text and runs it to its answer
  // (and the runtime until it has no work left).
  virtual ipc::Reply call(std::string_view name, std::string_view args = "{}") {
    std::optional<ipc::Reply> out;
    ipc::Resolver resolve = [&](ipc::Reply r) { out = std::move(r); };
    EXPECT_TRUE(dispatcher_.invoke(name, ipc::RequestBody(Json::parse(args)), resolve)) << name;
    ioc_.restart();
    ioc_.run();
    EXPECT_TRUE(out.has_value()) << name;
    return out.value_or(ipc::Reply{});
  }
  // The answer of a command that must succeed.
  Json ok(std::string_view name, std::string_view args = "{}") {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << " " << args << ": " << r.value.dump();
    return r.value;
  }
  // The error code of a command that must fail with an error object.
  std::string code_of(std::string_view name, std::string_view args = "{}") {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args << ": " << r.value.dump();
    return r.value.is_object() ? r.value.value("code", "") : r.value.dump();
  }

  db::test::TempDir dir_;
  boost::asio::io_context ioc_;
  ipc::AppState state_;
  ipc::EventHub events_;
  ipc::AppHandle app_;
  ipc::CommandTable table_;
  ipc::Dispatcher dispatcher_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<services::AccountsService> accounts_;
  std::shared_ptr<services::IdentityService> identity_;
  std::shared_ptr<app::PendingDeepLink> pending_;
  std::vector<std::string> events_seen_;
};

}  // namespace ostrel::commands::test
