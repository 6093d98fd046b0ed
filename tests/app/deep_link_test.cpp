#include "src/app/deep_link.h"

#include <gtest/gtest.h>

namespace ostrel::app {
namespace {

// Counts the focus requests. A dialog is answered with false at once, so no callback is left
// waiting.
struct FakeWindow : ipc::WindowControl {
  int focused = 0;
  void focus() override { ++focused; }
  void set_title(const std::string&) override {}
  void show_dialog(ipc::DialogRequest, std::function<void(bool)> done) override { done(false); }
};

class DeepLinkTest : public ::testing::Test {
 protected:
  DeepLinkTest() : app_(state_, events_) {
    state_.manage(queue_, {kPendingDeepLinkKey});
    // The check reads the flag at the moment it is called, so a test locks or unlocks by assigning
    // unlocked_.
    queue_->set_unlocked_check([this] { return unlocked_; });
    events_.subscribe([this](std::string_view event, const std::string& payload) {
      EXPECT_EQ(event, kDeepLinkEvent);
      // The payload is JSON text, a quoted string; parsing it gives back the bare link.
      emitted_.push_back(nlohmann::json::parse(payload).get<std::string>());
    });
  }

  ipc::AppState state_;
  ipc::EventHub events_;
  ipc::AppHandle app_;
  std::shared_ptr<PendingDeepLink> queue_ = std::make_shared<PendingDeepLink>();
  bool unlocked_ = false;
  std::vector<std::string> emitted_;
};

TEST(DeepLinkRewrite, only_the_exact_add_friend_prefix_is_rewritten) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"ostrel://add-friend/peer@addr#keys", "ostrel://peer@addr#keys"},
                 Case{"ostrel://add-friend/", "ostrel://"}, Case{"ostrel://peer@addr", "ostrel://peer@addr"},
                 Case{"ostrel://ADD-FRIEND/x", "ostrel://ADD-FRIEND/x"}, Case{"ostrel://add-friend", "ostrel://add-friend"},
                 Case{"https://add-friend/x", "https://add-friend/x"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewrite_deep_link(c.in), c.out);
  }
}

TEST_F(DeepLinkTest, locked_links_wait_and_are_delivered_once_in_order) {
  handle_deep_link(app_, "ostrel://add-friend/a");
  handle_deep_link(app_, "ostrel://b");
  // The same link twice makes two entries: the queue does not merge duplicates.
  handle_deep_link(app_, "ostrel://b");
  EXPECT_TRUE(emitted_.empty());
  EXPECT_EQ(queue_->snapshot(), (std::vector<std::string>{"ostrel://a", "ostrel://b", "ostrel://b"}));

  unlocked_ = true;
  // Assigning the flag notifies nobody; this call is what empties the queue.
  deliver_pending_deep_links(app_);
  EXPECT_EQ(emitted_, (std::vector<std::string>{"ostrel://a", "ostrel://b", "ostrel://b"}));
  deliver_pending_deep_links(app_);
  EXPECT_EQ(emitted_.size(), 3u);
  EXPECT_TRUE(queue_->snapshot().empty());
}

TEST_F(DeepLinkTest, unlocked_links_are_emitted_at_once_and_never_queued) {
  unlocked_ = true;
  handle_deep_link(app_, "ostrel://add-friend/x");
  EXPECT_EQ(emitted_, std::vector<std::string>{"ostrel://x"});
  EXPECT_TRUE(queue_->snapshot().empty());
}

TEST_F(DeepLinkTest, second_launch_focuses_and_hands_over_only_the_first_link) {
  FakeWindow window;
  app_.set_main_window(&window);
  unlocked_ = true;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> emitted;
  };
  const Case cases[] = {
      {{"/usr/bin/ostrel"}, {}},
      {{"/usr/bin/ostrel", "--x", "ostrel://a", "ostrel://b"}, {"ostrel://a"}},
      {{"/usr/bin/ostrel", "ostrel://"}, {"ostrel://"}},
      {{"/usr/bin/ostrel", "ostrel:/", "OSTREL://x"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    emitted_.clear();
    on_second_instance(app_, c.args, "/tmp");
    EXPECT_EQ(emitted_, c.emitted);
    // One more focus per launch is required, also for the launches that carry no link.
    EXPECT_EQ(window.focused, ++n);
  }
}

// No window is set and the flag is still false, so the link has to end up in the queue.
TEST_F(DeepLinkTest, without_a_window_the_link_is_still_handled) {
  on_second_instance(app_, {"ostrel", "ostrel://x"}, "");
  EXPECT_EQ(queue_->snapshot(), std::vector<std::string>{"ostrel://x"});
}

TEST(DeepLinkArguments, first_launch_scan_takes_the_first_exact_scheme) {
  EXPECT_EQ(find_deep_link_argument({"--headless", "ostrel://a", "ostrel://b"}), "ostrel://a");
  EXPECT_EQ(find_deep_link_argument({"Ostrel://a", "ostrel:/a", "x"}), std::nullopt);
}

}  // namespace
}  // namespace ostrel::app
