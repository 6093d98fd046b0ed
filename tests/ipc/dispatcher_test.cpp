/*
 * Checks how a named request with a JSON or raw-bytes body becomes a single reply. A command is
 * looked up in a table, takes shared state and typed arguments from its Call, and its result or
 * error is shaped by the form it was registered with. Sync commands answer inside the dispatch,
 * while async ones become tasks that answer only when the io_context runs, so tests register
 * first, dispatch next and run the context last. The bridge tests add a second table for shell
 * facilities and check which callers reach it.
 */
#include "src/ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/ipc/bridge.h"
#include "src/ipc/shell_facilities.h"

namespace ostrel::ipc {
namespace {

namespace asio = boost::asio;

// A small service to hand out as shared state.
struct Counter {
  // get_messages raises this only after all its parameters were read, so 0 means that no body ran
  // past extraction.
  std::atomic<int> calls{0};
};

// The members are declared in the order they need each other: app_ takes state_ and events_, and
// dispatcher_ takes table_, app_ and an executor of ioc_. Destruction goes the other way, so the
// io_context outlives the dispatcher. table_ is still empty when the dispatcher is built; tests
// fill it afterwards and their commands are found all the same.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : app_(state_, events_), dispatcher_(table_, app_, ioc_.get_executor()) {}

  // Dispatches and runs the runtime until the request is answered.
  std::optional<Reply> invoke(std::string_view name, RequestBody body) {
    // An empty optional means that no command has this name. A command that was found but failed
    // gives a Reply with ok false instead.
    std::optional<Reply> out;
    int answers = 0;
    Resolver r = [&](Reply reply) {
      ++answers;
      out = std::move(reply);
    };
    if (!dispatcher_.invoke(name, std::move(body), r)) {
      // For an unknown name the resolver must stay untouched, because the caller still has to
      // answer; Bridge turns this case into a "not found" reply.
      EXPECT_EQ(answers, 0);
      return std::nullopt;
    }
    // An io_context that ran out of work stays stopped, and run would then return at once. Without
    // the restart, the second async call of a test would never be answered.
    ioc_.restart();
    ioc_.run();
    // Holds for both kinds: a sync command has answered before run, an async one answers during
    // it, and neither may do so twice.
    EXPECT_EQ(answers, 1);
    return out;
  }

  asio::io_context ioc_;
  AppState state_;
  EventHub events_;
  AppHandle app_;
  CommandTable table_;
  Dispatcher dispatcher_;
};

// ---- argument extraction -------------------------------------------------

// One command per argument type: reads "key" and answers the value it read
// (null for an absent optional).
template <class T>
CommandResult read_required(Call& call) {
  auto v = call.arg<T>("key");
  if (!v) return v.error();
  return Json(*v);
}
template <class T>
CommandResult read_optional(Call& call) {
  // The outer result is false for a value of the wrong type or range; the inner optional is empty
  // for an absent key or an explicit null.
  auto v = call.optional_arg<T>("key");
  if (!v) return v.error();
  return *v ? Json(**v) : Json(nullptr);
}

// Both texts are parsed before use, so spacing does not matter. A rejection is itself a JSON
// string, hence the quotes inside the raw literals.
struct ExtractCase {
  const char* name;
  const char* command;
  const char* body;  // JSON text
  bool ok;
  const char* expected;  // JSON text of the answer or of the rejection
};

// The wording tells two failures apart: "invalid type" for the wrong kind of JSON value, "invalid
// value" for an integer outside the range. So -1 as u32 is a bad value, while 1.5 as i64 is a bad
// type, and so is 2.0 although it is whole. Ranges are tried at their edges: 4294967295 passes as
// u32 and 4294967296 does not. A list as the body counts as an object without the key.
const ExtractCase kExtractCases[] = {
    {"string", "text", R"({"key":"abc"})", true, R"("abc")"},
    {"string_missing", "text", R"({})", false,
     R"("invalid args `key` for command `text`: command text missing required key key")"},
    {"string_key_is_case_sensitive", "text", R"({"Key":"abc"})", false,
     R"("invalid args `key` for command `text`: command text missing required key key")"},
    {"string_null_is_missing_type", "text", R"({"key":null})", false,
     R"("invalid args `key` for command `text`: invalid type: null, expected a string")"},
    {"string_wrong_type", "text", R"({"key":5})", false,
     R"("invalid args `key` for command `text`: invalid type: integer `5`, expected a string")"},
    {"extra_members_ignored", "text", R"({"key":"a","other":[1,2]})", true, R"("a")"},
    {"body_not_an_object", "text", R"([1,2])", false,
     R"("invalid args `key` for command `text`: command text missing required key key")"},
    {"bool", "flag", R"({"key":true})", true, "true"},
    {"bool_from_number", "flag", R"({"key":1})", false,
     R"("invalid args `key` for command `flag`: invalid type: integer `1`, expected a boolean")"},
    {"i64_min", "i64", R"({"key":-9223372036854775808})", true, "-9223372036854775808"},
    {"i64_max", "i64", R"({"key":9223372036854775807})", true, "9223372036854775807"},
    {"i64_too_large", "i64", R"({"key":9223372036854775808})", false,
     R"("invalid args `key` for command `i64`: invalid value: integer `9223372036854775808`, expected i64")"},
    {"i64_from_text", "i64", R"({"key":"5"})", false,
     R"("invalid args `key` for command `i64`: invalid type: string \"5\", expected i64")"},
    {"i64_from_float", "i64", R"({"key":1.5})", false,
     R"("invalid args `key` for command `i64`: invalid type: floating point `1.5`, expected i64")"},
    {"i64_from_whole_float", "i64", R"({"key":2.0})", false,
     R"("invalid args `key` for command `i64`: invalid type: floating point `2`, expected i64")"},
    {"u32_max", "u32", R"({"key":4294967295})", true, "4294967295"},
    {"u32_too_large", "u32", R"({"key":4294967296})", false,
     R"("invalid args `key` for command `u32`: invalid value: integer `4294967296`, expected u32")"},
    {"u32_negative", "u32", R"({"key":-1})", false,
     R"("invalid args `key` for command `u32`: invalid value: integer `-1`, expected u32")"},
    {"i32_too_small", "i32", R"({"key":-2147483649})", false,
     R"("invalid args `key` for command `i32`: invalid value: integer `-2147483649`, expected i32")"},
    {"u64_negative", "u64", R"({"key":-5})", false,
     R"("invalid args `key` for command `u64`: invalid value: integer `-5`, expected u64")"},
    {"bytes", "bytes", R"({"key":[0,255,7]})", true, "[0,255,7]"},
    {"bytes_element_out_of_range", "bytes", R"({"key":[1,256]})", false,
     R"("invalid args `key` for command `bytes`: invalid value: integer `256`, expected u8")"},
    {"bytes_not_a_list", "bytes", R"({"key":"AQID"})", false,
     R"("invalid args `key` for command `bytes`: invalid type: string \"AQID\", expected a sequence")"},
    {"text_list", "texts", R"({"key":["a","b"]})", true, R"(["a","b"])"},
    {"text_list_with_number", "texts", R"({"key":["a",1]})", false,
     R"("invalid args `key` for command `texts`: invalid type: integer `1`, expected a string")"},
    {"object", "object", R"({"key":{"a":1}})", true, R"({"a":1})"},
    {"object_from_list", "object", R"({"key":[]})", false,
     R"("invalid args `key` for command `object`: invalid type: sequence, expected a map")"},
    {"optional_absent", "opt_i64", R"({})", true, "null"},
    {"optional_null", "opt_i64", R"({"key":null})", true, "null"},
    {"optional_present", "opt_i64", R"({"key":42})", true, "42"},
    {"optional_wrong_type", "opt_i64", R"({"key":"42"})", false,
     R"("invalid args `key` for command `opt_i64`: invalid type: string \"42\", expected i64")"},
    {"optional_out_of_range", "opt_u32", R"({"key":-1})", false,
     R"("invalid args `key` for command `opt_u32`: invalid value: integer `-1`, expected u32")"},
};

TEST_F(DispatcherTest, extracts_arguments_by_key_and_type) {
  // The names must match the command column of kExtractCases, and they also appear in the
  // rejection texts. ErrorForm::Never does not stop a rejection: a failed extraction is still
  // answered, as plain text.
  table_.add_sync("text", ErrorForm::Never, read_required<std::string>);
  table_.add_sync("flag", ErrorForm::Never, read_required<bool>);
  table_.add_sync("i64", ErrorForm::Never, read_required<std::int64_t>);
  table_.add_sync("u32", ErrorForm::Never, read_required<std::uint32_t>);
  table_.add_sync("i32", ErrorForm::Never, read_required<std::int32_t>);
  table_.add_sync("u64", ErrorForm::Never, read_required<std::uint64_t>);
  table_.add_sync("bytes", ErrorForm::Never, read_required<std::vector<std::uint8_t>>);
  table_.add_sync("texts", ErrorForm::Never, read_required<std::vector<std::string>>);
  // JsonObject wraps its JSON in a value member, so this command unwraps it instead of using
  // read_required.
  table_.add_sync("object", ErrorForm::Never, [](Call& call) -> CommandResult {
    auto v = call.arg<JsonObject>("key");
    if (!v) return v.error();
    return v->value;
  });
  table_.add_sync("opt_i64", ErrorForm::Never, read_optional<std::int64_t>);
  table_.add_sync("opt_u32", ErrorForm::Never, read_optional<std::uint32_t>);

  for (const auto& c : kExtractCases) {
    SCOPED_TRACE(c.name);
    auto reply = invoke(c.command, Json::parse(c.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ok, c.ok);
    EXPECT_EQ(reply->value, Json::parse(c.expected));
  }
}

TEST_F(DispatcherTest, raw_bytes_body_is_refused_for_any_argument) {
  table_.add_sync("text", ErrorForm::Never, read_required<std::string>);
  table_.add_sync("opt_i64", ErrorForm::Never, read_optional<std::int64_t>);
  // The optional reader is included because a bytes payload must not pass for an absent key: it is
  // refused, not answered with null.
  for (const char* name : {"text", "opt_i64"}) {
    auto reply = invoke(name, RawBytes{"\x01\x02"});
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value.get<std::string>(),
              fmt::format("invalid args `key` for command `{0}`: command {0} expected a value for key key but the "
                          "IPC call used a bytes payload",
                          name));
  }
}

// ---- parameters in order, shared state --------------------------------------

// Reads like get_messages: state, peerId, limit, beforeTimestamp; then counts.
asio::awaitable<CommandResult> get_messages(Call& call) {
  // Each result is checked before the next read, so the order of these lines decides which error a
  // caller sees when several parameters are bad. State comes first, ahead of anything in the body.
  auto svc = call.state<Counter>("messagingService");
  if (!svc) co_return svc.error();
  auto peer = call.arg<std::string>("peerId");
  if (!peer) co_return peer.error();
  auto limit = call.optional_arg<std::int64_t>("limit");
  if (!limit) co_return limit.error();
  // Left out of the answer but still checked, so a bad value here also ends the call before the
  // counter moves.
  auto before = call.optional_arg<std::int64_t>("beforeTimestamp");
  if (!before) co_return before.error();
  ++(*svc)->calls;
  // -1 stands for an absent limit, which lets the test tell it from a limit that was sent.
  co_return Json{{"peer", *peer}, {"limit", limit->value_or(-1)}};
}

TEST_F(DispatcherTest, first_failing_parameter_ends_extraction_and_body_never_runs) {
  auto counter = std::make_shared<Counter>();
  state_.manage(counter, {"messagingService"});
  table_.add_async("get_messages", ErrorForm::Object, get_messages);

  // An empty object lacks all three keys, yet only peerId is reported, since the other two are
  // optional.
  auto missing = invoke("get_messages", Json::object());
  EXPECT_EQ(missing->value, "invalid args `peerId` for command `get_messages`: command get_messages missing "
                            "required key peerId");
  // peerId is good here, so extraction gets as far as limit and stops there.
  auto bad_limit = invoke("get_messages", Json{{"peerId", "p"}, {"limit", "ten"}});
  EXPECT_EQ(bad_limit->value,
            "invalid args `limit` for command `get_messages`: invalid type: string \"ten\", expected i64");
  // Checked before the good call, so that the 1 below can come from that call alone.
  EXPECT_EQ(counter->calls, 0);

  auto ok = invoke("get_messages", Json{{"peerId", "p"}});
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->value, (Json{{"peer", "p"}, {"limit", -1}}));
  EXPECT_EQ(counter->calls, 1);
}

TEST_F(DispatcherTest, missing_shared_state_is_refused_before_arguments) {
  // Nothing was put into state_, and the request carries a valid peerId, so the missing service is
  // the only thing that can fail.
  table_.add_async("get_messages", ErrorForm::Object, get_messages);
  auto reply = invoke("get_messages", Json{{"peerId", "p"}});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  // Only the start is compared; the rest of the message may change without breaking the test.
  EXPECT_TRUE(reply->value.get<std::string>().starts_with(
      "state not managed for field `messagingService` on command `get_messages`"))
      << reply->value;
}

TEST_F(DispatcherTest, state_only_command_takes_any_body) {
  auto counter = std::make_shared<Counter>();
  state_.manage(counter, {"contactsService"});
  table_.add_async("get_contacts", ErrorForm::Object, [](Call& call) -> asio::awaitable<CommandResult> {
    auto svc = call.state<Counter>("contactsService");
    if (!svc) co_return svc.error();
    co_return Json::array();
  });
  // null and [] are not objects, yet they do no harm: a body is judged only when a command asks
  // for an argument, and this one asks for none.
  for (const char* body : {"{}", R"({"x":1})", "null", "[]"}) {
    SCOPED_TRACE(body);
    auto reply = invoke("get_contacts", Json::parse(body));
    EXPECT_TRUE(reply->ok);
  }
}

// ---- names -------------------------------------------------------------------

TEST_F(DispatcherTest, only_exact_names_are_commands) {
  table_.add_async("delete_wall_post_on_relay", ErrorForm::Object,
                   [](Call&) -> asio::awaitable<CommandResult> { co_return Json(nullptr); });
  table_.add_async("get_feed", ErrorForm::Object,
                   [](Call&) -> asio::awaitable<CommandResult> { co_return Json(nullptr); });
  // Near misses of the two registered names: a shorter prefix, another case, a trailing space, an
  // extra letter and no name at all. None may be trimmed, folded or completed into a match.
  for (const char* name : {"delete_wall_post", "Get_feed", "get_feed ", "get_feeds", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(invoke(name, Json::object()));
  }
  EXPECT_TRUE(invoke("get_feed", Json::object()));
}

// ---- sync and async ----------------------------------------------------------

TEST_F(DispatcherTest, sync_command_answers_before_invoke_returns_on_the_calling_thread) {
  std::thread::id ran_on;
  table_.add_sync("get_log_path", ErrorForm::Never, [&](Call&) -> CommandResult {
    ran_on = std::this_thread::get_id();
    return Json("/logs");
  });
  std::optional<Reply> out;
  Resolver r = [&](Reply reply) { out = std::move(reply); };
  // Calls the dispatcher directly, because the fixture's invoke also runs the io_context and would
  // hide an answer that came late.
  ASSERT_TRUE(dispatcher_.invoke("get_log_path", Json::object(), r));
  ASSERT_TRUE(out);  // no runtime turn needed
  EXPECT_EQ(out->value, "/logs");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, async_command_runs_as_a_task_and_answers_once) {
  // Captured by reference, as answers is below, so both must live until ioc_.run() has finished
  // the task.
  std::atomic<int> started{0};
  table_.add_async("slow", ErrorForm::Object, [&](Call&) -> asio::awaitable<CommandResult> {
    ++started;
    co_await asio::post(asio::use_awaitable);  // yields to the runtime once
    co_return Json("done");
  });
  std::vector<Reply> answers;
  Resolver r = [&](Reply reply) { answers.push_back(std::move(reply)); };
  ASSERT_TRUE(dispatcher_.invoke("slow", Json::object(), r));
  // Nothing ran yet: the dispatcher only spawned the task.
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(answers.empty());
  // The context has not run yet in this test, so no restart is needed. This one run starts the
  // body, resumes it after its post and delivers the answer.
  ioc_.run();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].value, "done");
}

TEST_F(DispatcherTest, many_async_commands_run_on_a_multi_threaded_runtime) {
  table_.add_async("echo", ErrorForm::Object, [](Call& call) -> asio::awaitable<CommandResult> {
    auto n = call.arg<std::int64_t>("n");
    if (!n) co_return n.error();
    co_await asio::post(asio::use_awaitable);
    co_return Json(*n);
  });
  constexpr int kCalls = 200;
  // Four threads may call resolvers at the same moment, so the shared vector needs a lock.
  std::mutex m;
  std::vector<std::int64_t> got;
  for (int i = 0; i < kCalls; ++i) {
    // r goes out of scope before its command runs, so the dispatcher has to keep a resolver of its
    // own. m and got are declared outside the loop and outlive the runs.
    Resolver r = [&](Reply reply) {
      std::lock_guard lock(m);
      got.push_back(reply.value.get<std::int64_t>());
    };
    ASSERT_TRUE(dispatcher_.invoke("echo", Json{{"n", i}}, r));
  }
  std::vector<std::thread> threads;
  // All 200 tasks are queued before the first thread starts, so no run returns early for lack of
  // work; each returns when the queue is drained.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc_.run(); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCalls));
  // Tasks finish in no fixed order. Once sorted, got[i] == i for all 200 places shows that no
  // answer was lost, doubled or mixed up.
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(got[i], i);
}

// ---- error shapes ------------------------------------------------------------

TEST_F(DispatcherTest, error_forms_shape_the_rejection) {
  // One failure registered under two forms, so any difference between the replies comes from the
  // form alone.
  auto fail_locked = [](Call&) -> asio::awaitable<CommandResult> {
    co_return AppError::identity_locked("Identity is locked");
  };
  table_.add_async("object_form", ErrorForm::Object, fail_locked);
  table_.add_async("text_form_app_error", ErrorForm::Text, fail_locked);
  table_.add_async("text_form", ErrorForm::Text, [](Call&) -> asio::awaitable<CommandResult> {
    co_return CommandFailure::text("Failed to fetch: timeout");
  });
  table_.add_sync("sync_text", ErrorForm::Text,
                  [](Call&) -> CommandResult { return CommandFailure::text("Failed to export logs: denied"); });

  auto object = invoke("object_form", Json::object());
  EXPECT_FALSE(object->ok);
  // Compared as dumped text, so the order of the members counts as well as their values.
  EXPECT_EQ(object->value.dump(),
            R"({"code":"IDENTITY_LOCKED","message":"Identity is locked. Please unlock it first",)"
            R"("details":"Identity error: Identity is locked","recovery":"Go to Settings and unlock your identity"})");
  // The same AppError in Text form shrinks to a bare string, equal to the details member of the
  // object form.
  EXPECT_EQ(invoke("text_form_app_error", Json::object())->value, "Identity error: Identity is locked");
  EXPECT_EQ(invoke("text_form", Json::object())->value, "Failed to fetch: timeout");
  EXPECT_EQ(invoke("sync_text", Json::object())->value, "Failed to export logs: denied");
}

TEST_F(DispatcherTest, result_without_value_is_null) {
  table_.add_async("nothing", ErrorForm::Object,
                   [](Call&) -> asio::awaitable<CommandResult> { co_return Json(nullptr); });
  auto r = invoke("nothing", Json::object());
  // Success without a value is still a full reply: ok is true and the value is an explicit null.
  EXPECT_TRUE(r->ok);
  EXPECT_TRUE(r->value.is_null());
}

TEST_F(DispatcherTest, a_body_that_throws_is_still_answered_once_with_an_internal_error) {
  table_.add_async("boom", ErrorForm::Object,
                   [](Call&) -> asio::awaitable<CommandResult> { throw std::runtime_error("bug"); });
  table_.add_sync("boom_sync", ErrorForm::Text, [](Call&) -> CommandResult { throw std::runtime_error("bug"); });
  // The exception must not escape through ioc_.run(), where it would end the test. The Object form
  // carries it as a code, the Text form below as a sentence with the exception's own text.
  auto r = invoke("boom", Json::object());
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->value["code"], "INTERNAL_ERROR");
  EXPECT_EQ(invoke("boom_sync", Json::object())->value, "Internal error: bug");
}

TEST_F(DispatcherTest, registering_a_name_twice_is_a_fault) {
  table_.add_sync("x", ErrorForm::Never, [](Call&) -> CommandResult { return Json(1); });
  // The second registration throws at once and does not replace the first, so a name clash shows
  // at start-up and not as a wrong answer later.
  EXPECT_THROW(table_.add_sync("x", ErrorForm::Never, [](Call&) -> CommandResult { return Json(1); }),
               std::logic_error);
}

// ---- the shell's side: unknown names and facility permissions ----------------

class BridgeTest : public DispatcherTest {
 protected:
  // The base class is built first, so dispatcher_, app_ and ioc_ are ready to be used here.
  // Facilities get a table and a dispatcher of their own but share the application's state and
  // runtime.
  BridgeTest()
      : facility_dispatcher_(facilities_, app_, ioc_.get_executor()),
        bridge_(dispatcher_, facility_dispatcher_, InterfacePermissionSet::standard()) {
    register_shell_facilities(facilities_);
    table_.add_sync("get_log_path", ErrorForm::Never, [](Call&) -> CommandResult { return Json("/logs"); });
  }

  // Differs from invoke in that an unknown name is answered too, so a missing reply is a failure
  // here.
  Reply handle(std::string_view name, const Caller& caller = {}) {
    std::optional<Reply> out;
    bridge_.handle(name, Json::object(), caller, [&](Reply r) { out = std::move(r); });
    ioc_.restart();
    ioc_.run();
    EXPECT_TRUE(out);
    // EXPECT_TRUE does not stop the function, so the fallback avoids reading an empty optional
    // when no reply came.
    return out.value_or(Reply{});
  }

  CommandTable facilities_;
  Dispatcher facility_dispatcher_;
  Bridge bridge_;
};

TEST_F(BridgeTest, unknown_name_is_rejected_with_not_found) {
  // The name has no plugin prefix and is in neither table; it must be reported as not found, not
  // as forbidden.
  auto r = handle("delete_wall_post");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Command delete_wall_post not found");
}

TEST_F(BridgeTest, facility_commands_follow_the_permission_set) {
  struct Case {
    const char* key;
    const char* label;
    bool local;
    const char* expected_rejection;  // nullptr: allowed
  };
  // The first row is the one allowed call. The others change the key, the window label or the
  // local flag, and any of these is enough for a refusal. The last row shows the order of the
  // checks: a key outside the set is "not allowed", and only a granted one can be "not found".
  const Case cases[] = {
      {"plugin:app|version", "main", true, nullptr},
      {"plugin:opener|open_path", "main", true, "Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:window|set_title", "main", true, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:deep-link|register", "main", true, "Command plugin:deep-link|register not allowed by ACL"},
      {"plugin:app|version", "other", true, "Command plugin:app|version not allowed by ACL"},
      {"plugin:app|version", "main", false, "Command plugin:app|version not allowed by ACL"},
      // Granted, but no such facility runs here.
      {"plugin:menu|new", "main", true, "Command plugin:menu|new not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " from " + c.label);
    auto r = handle(c.key, Caller{c.label, c.local});
    if (c.expected_rejection) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, c.expected_rejection);
    } else {
      EXPECT_TRUE(r.ok);
      // One fixed value will do, because app|version is the only facility these cases let through.
      EXPECT_EQ(r.value, "1.3.0");
    }
  }
}

TEST_F(BridgeTest, application_commands_are_never_checked_against_the_set) {
  // The caller has both the foreign label and the non-local flag that got facility calls refused
  // above, yet the command runs.
  auto r = handle("get_log_path", Caller{"other", false});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "/logs");
}

TEST(InterfacePermissions, resolved_set_and_opener_scope) {
  const auto& set = InterfacePermissionSet::standard();
  // Pins the size of the resolved set, so a permission added or removed by accident shows up here;
  // a wanted change has to update the number.
  EXPECT_EQ(set.size(), 102u);
  struct Url {
    const char* url;
    bool allowed;
  };
  for (auto [url, allowed] : {Url{"https://example.org/x", true}, Url{"http://a", true}, Url{"mailto:a@b", true},
                              Url{"tel:123", true}, Url{"file:///etc/passwd", false}, Url{"javascript:alert(1)", false},
                              Url{"HTTPS://x", false}, Url{"ostrel://abc", false}}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(set.opener_allows_url(url), allowed);
  }
}

// ---- shared state ------------------------------------------------------------

TEST(AppState, keys_name_objects_of_their_type_in_registration_order) {
  AppState state;
  auto counter = std::make_shared<Counter>();
  // Two keys for one object: both lookups below must give the same pointer, not a copy.
  state.manage(counter, {"networkState", "network"});
  state.manage(std::make_shared<std::string>("/logs"), {"logDir"});
  EXPECT_EQ(state.get<Counter>("networkState"), counter);
  EXPECT_EQ(state.get<Counter>("network"), counter);
  // The key exists but holds a Counter. Asking for another type gives null, as an unknown key
  // does, and never a pointer cast to the wrong type.
  EXPECT_EQ(state.get<std::string>("network"), nullptr);  // another type
  EXPECT_EQ(state.get<Counter>("db"), nullptr);
  // Sorted keys would put logDir first; here it comes last, as it was registered.
  EXPECT_EQ(state.keys(), (std::vector<std::string>{"networkState", "network", "logDir"}));
  // A taken key is refused even for an object of the same type, so services that already hold the
  // first one cannot drift apart from later lookups.
  EXPECT_THROW(state.manage(std::make_shared<Counter>(), {"network"}), std::logic_error);
}

}  // namespace
}  // namespace ostrel::ipc
