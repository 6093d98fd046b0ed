/*
 * Checks which log records a filter lets through, given a target and a level. A filter comes from
 * default_filter, from parse, which refuses malformed text, or from from_env_value, which falls
 * back to the default instead of failing. Directives cover targets by prefix, the most specific
 * one decides, and a target that none covers is silent even for errors.
 */
#include "src/logging/log_filter.h"

#include <gtest/gtest.h>

namespace ostrel::logging {
namespace {

struct Case {
  const char* target;
  Level level;
  bool written;
};

// Debug passes for ostrel_lib in general, but the longer ostrel_lib::db directive raises the bar
// to Info for that module and everything under it. The more specific directive wins even when it
// lets less through.
TEST(LogFilterDefault, most_specific_directive_decides) {
  const Case cases[] = {
      {"ostrel_lib", Level::Debug, true},
      {"ostrel_lib", Level::Trace, false},
      {"ostrel_lib::p2p::network", Level::Debug, true},
      {"ostrel_lib::db::connection", Level::Info, true},
      {"ostrel_lib::db::connection", Level::Debug, false},
      {"ostrel_lib::db", Level::Debug, false},
      {"ostrel_lib::services::messaging_service", Level::Debug, true},
      {"ostrel_lib::commands::posts", Level::Debug, true},
      {"ostrel_shell::bridge", Level::Info, true},
      {"ostrel_shell::bridge", Level::Debug, false},
      {"libp2p", Level::Warn, true},
      {"libp2p_swarm", Level::Info, false},  // covers every name that begins with libp2p
      {"libp2p::kad", Level::Error, true},
      {"hyper", Level::Error, false},  // no directive covers it
      {"", Level::Error, false},
  };
  const LogFilter filter = LogFilter::default_filter();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(static_cast<int>(c.level)));
    EXPECT_EQ(filter.enabled(c.level, c.target), c.written);
  }
}

struct ParseCase {
  const char* text;
  const char* target;
  Level level;
  bool written;
};

// A directive can be target=level, a level alone, which covers every target, or a target alone.
// Spaces around the parts and the case of the level do not matter, and off silences even errors.
// One trailing comma is accepted.
TEST(LogFilterParse, directives_from_the_variable) {
  const ParseCase cases[] = {
      {"ostrel_lib=trace", "ostrel_lib::db::connection", Level::Trace, true},
      {"ostrel_lib=trace", "libp2p", Level::Error, false},
      {"warn", "anything::at_all", Level::Warn, true},
      {"warn", "anything::at_all", Level::Info, false},
      {"warn,ostrel_lib::db=off", "ostrel_lib::db::connection", Level::Error, false},
      {"warn,ostrel_lib::db=off", "ostrel_lib::p2p", Level::Warn, true},
      {"ostrel_lib", "ostrel_lib::x", Level::Trace, true},  // a bare target lets every level through
      {" ostrel_lib = INFO , libp2p=debug ", "libp2p::kad", Level::Debug, true},
      {"ostrel_lib=info,ostrel_lib=error", "ostrel_lib", Level::Info, false},  // the later one wins
      {"ostrel_lib=debug,", "ostrel_lib", Level::Debug, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto filter = LogFilter::parse(c.text);
    // Stops the test before the filter is dereferenced below.
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->enabled(c.level, c.target), c.written);
  }
}

// One bad directive refuses the whole text, even beside good ones: a=info,,b=info fails for its
// empty middle part. A lone comma is refused too, although a comma after a directive is not.
TEST(LogFilterParse, malformed_text_is_refused) {
  for (const char* text : {"", " ", "ostrel_lib=loud", "=debug", "a b=info", ",", "a=info,,b=info", "a=info=debug"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LogFilter::parse(text).has_value());
  }
}

TEST(LogFilterEnv, unset_or_invalid_value_gives_the_default) {
  // The null pointer stands for a variable that is not set.
  for (const char* value : {static_cast<const char*>(nullptr), "", "nonsense=level"}) {
    const LogFilter filter = LogFilter::from_env_value(value);
    // These two checks together identify the default, which passes Debug for p2p but not for db.
    EXPECT_TRUE(filter.enabled(Level::Debug, "ostrel_lib::p2p"));
    EXPECT_FALSE(filter.enabled(Level::Debug, "ostrel_lib::db::connection"));
  }
  const LogFilter custom = LogFilter::from_env_value("ostrel_lib::db=trace");
  EXPECT_TRUE(custom.enabled(Level::Trace, "ostrel_lib::db::connection"));
  // A valid value replaces the default and is not merged with it, so p2p now has no directive and
  // loses even its errors.
  EXPECT_FALSE(custom.enabled(Level::Error, "ostrel_lib::p2p"));
}

}  // namespace
}  // namespace ostrel::logging
