/*
 * Checks which peers StrangerLog treats as strangers, how many log lines about them it admits, and
 * how its interval is read from a setting. Contacts and relays are held apart, and an id in
 * neither is a stranger. The budget test moves a clock of its own, so nothing here sleeps.
 */
#include "src/p2p/stranger_log.h"

#include <gtest/gtest.h>

namespace ostrel::p2p {
namespace {

using namespace std::chrono;

TEST(StrangerLog, contacts_and_relays_are_no_strangers) {
  StrangerLog log;
  log.set_contacts({"contactA", "contactB"});
  log.add_relay("relayR");
  struct Case {
    const char* peer;
    bool stranger;
  };
  // Ids must match whole: "contact" is only the start of "contactA" and stays a stranger, as does
  // an empty id.
  for (const Case c : {Case{"contactA", false}, Case{"contactB", false}, Case{"relayR", false},
                       Case{"fresh1", true}, Case{"", true}, Case{"contact", true}}) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(log.is_stranger(c.peer), c.stranger);
  }
  // A contact read again replaces the earlier set; a removed one is a stranger again.
  log.set_contacts({"contactB"});
  EXPECT_TRUE(log.is_stranger("contactA"));
  EXPECT_FALSE(log.is_stranger("contactB"));
  // set_contacts replaces the contacts alone; relays added earlier stay known.
  EXPECT_FALSE(log.is_stranger("relayR"));
}

TEST(StrangerLog, fresh_ids_share_one_budget) {
  steady_clock::time_point now{hours(1)};
  logging::SharedLogBudget::Options options;
  // The log reads `now` through this reference, so `now` is declared first and outlives it.
  options.clock = [&now] { return now; };
  StrangerLog log(options);
  int written = 0;
  for (int i = 0; i < 6000; ++i) written += log.admit("ostrel_lib::p2p::network") ? 1 : 0;
  // With the clock standing still, 3 of the 6000 lines pass.
  EXPECT_EQ(written, 3);
  now += minutes(1);
  EXPECT_TRUE(log.admit("ostrel_lib::p2p::network"));
}

TEST(StrangerLog, count_line_text_and_interval_setting) {
  EXPECT_EQ(strangers_suppressed_text(1), "1 more line about strangers suppressed");
  EXPECT_EQ(strangers_suppressed_text(5997), "5997 more lines about strangers suppressed");
  struct Case {
    const char* setting;
    milliseconds interval;
  };
  // A number below the floor is raised ("5" gives 100 ms), while zero, negative, malformed or
  // oversized text gives the default minute.
  for (const Case c : {Case{nullptr, minutes(1)}, Case{"", minutes(1)}, Case{"2000", 2000ms}, Case{"5", 100ms}, Case{"0", minutes(1)},
                       Case{"-5", minutes(1)}, Case{"12x", minutes(1)}, Case{"99999999999", minutes(1)}}) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    EXPECT_EQ(stranger_log_interval(c.setting), c.interval);
  }
}

}  // namespace
}  // namespace ostrel::p2p
