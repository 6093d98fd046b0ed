/*
 * Reads the dialog and process commands' arguments, runs them and turns the outcome into JSON. A
 * dialog goes to the main window if there is one, and the coroutine waits on a channel until the
 * window's callback sends the answer. Without a window the answer comes from a process-wide list,
 * which all headless dialogs share and use up in the order they are shown. Process commands merely
 * hand a request to the registered control object and return null.
 */
#include "src/ipc/dialog_facility.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/app/process_control.h"
#include "src/codec/utf8.h"
#include "src/logging/log.h"

// g++ 12 misreads Asio's coroutine frame allocator in the dialog coroutines
// (a false -Wmismatched-new-delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::ipc {
namespace {

constexpr const char* kTarget = "ostrel_lib::ipc::dialog_facility";
// Dialog texts may carry release notes from an update server: logged cut.
constexpr std::size_t kLoggedTextLimit = 512;

using AnswerChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters pass through untouched.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::string for_log(std::string_view text) {
  if (text.size() <= kLoggedTextLimit) return std::string(text);
  // The cut counts bytes and may split a character, so bytes are dropped from the end until the
  // rest is valid UTF-8. A 3-byte character starting at offset 510 loses its two kept bytes,
  // leaving 510 plus the dots.
  std::string cut(text.substr(0, kLoggedTextLimit));
  while (!cut.empty() && !codec::is_valid_utf8(cut)) cut.pop_back();
  return cut + "...";
}

// The headless answers, read once from the environment and taken in order.
class HeadlessAnswers {
 public:
  static HeadlessAnswers& instance() {
    static HeadlessAnswers answers;
    return answers;
  }
  std::optional<std::string> next() {
    // Dialogs may ask from different threads; the lock makes sure each entry is handed out once.
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ >= entries_.size()) return std::nullopt;
    return entries_[next_++];
  }

 private:
  HeadlessAnswers() {
    const char* value = std::getenv(kDialogAnswersVar);
    std::string_view rest = value ? value : "";
    // An empty entry between commas counts, so "yes,,no" gives three entries, the middle one
    // answering no. A trailing comma adds nothing: "yes," gives one.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      entries_.push_back(trimmed(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::mutex mutex_;
  std::vector<std::string> entries_;
  std::size_t next_ = 0;
};

bool answer_headless(const DialogRequest& request) {
  // Messages take an entry too, although their answer is fixed. With the list "yes,no", a message
  // followed by a question leaves "no" for the question.
  const auto entry = HeadlessAnswers::instance().next();
  const std::string_view yes_label = request.labels.empty() ? std::string_view("OK") : request.labels.front();
  const bool yes = request.question ? entry && answer_means_yes(*entry, yes_label) : true;
  OSTREL_INFO(kTarget, "Dialog \"{}\" ({}): \"{}\" answered {}", for_log(request.title),
              request.question ? "question" : "message", for_log(request.message),
              request.question ? (yes ? "yes" : "no") : "ok");
  return yes;
}

// Reads the dialog's arguments; `question` adds the yes and no labels.
Extracted<DialogRequest> read_request(Call& call, bool question) {
  DialogRequest request;
  request.question = question;
  auto message = call.arg<std::string>("message");
  if (!message) return message.error();
  request.message = std::move(*message);
  auto title = call.optional_arg<std::string>("title");
  if (!title) return title.error();
  request.title = title->value_or("Ostrel");
  auto kind = call.optional_arg<std::string>("kind");
  if (!kind) return kind.error();
  request.kind = kind->value_or("info");
  const char* keys[2] = {question ? "yesLabel" : "okLabel", "noLabel"};
  const char* defaults[2] = {question ? "Yes" : "OK", "No"};
  // The affirmative label goes first, which is where the headless answer looks for it. A message
  // has one button, so its loop stops before "noLabel".
  for (int i = 0; i < (question ? 2 : 1); ++i) {
    auto label = call.optional_arg<std::string>(keys[i]);
    if (!label) return label.error();
    request.labels.push_back(label->value_or(defaults[i]));
  }
  return request;
}

boost::asio::awaitable<bool> show(Call& call, DialogRequest request) {
  WindowControl* window = call.app().main_window();
  if (window == nullptr) co_return answer_headless(request);
  // The callback shares ownership, so the channel exists for as long as either side may use it.
  // Room for one answer lets the callback send before the wait below has begun, without blocking
  // the thread it runs on.
  auto channel = std::make_shared<AnswerChannel>(co_await boost::asio::this_coro::executor, 1);
  window->show_dialog(std::move(request), [channel](bool yes) { channel->try_send(boost::system::error_code{}, yes); });
  co_return co_await channel->async_receive(boost::asio::use_awaitable);
}

boost::asio::awaitable<CommandResult> dialog_message(Call& call) {
  auto request = read_request(call, false);
  if (!request) co_return request.error();
  // The answer is dropped, but the wait matters: the page gets its null after the dialog has been
  // answered.
  co_await show(call, std::move(*request));
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> dialog_ask(Call& call) {
  auto request = read_request(call, true);
  if (!request) co_return request.error();
  const bool yes = co_await show(call, std::move(*request));
  co_return Json(yes);
}

CommandResult process_restart(Call& call) {
  auto control = call.state<app::ProcessControl>(app::kProcessControlKey);
  if (!control) return control.error();
  (*control)->request_restart(app::RestartPlan{});
  return Json(nullptr);
}

CommandResult process_exit(Call& call) {
  auto control = call.state<app::ProcessControl>(app::kProcessControlKey);
  if (!control) return control.error();
  // The code is read before the exit is requested, so a value of the wrong type fails the command
  // and leaves the program running. An absent or null code means 0.
  auto code = call.optional_arg<std::int32_t>("code");
  if (!code) return code.error();
  (*control)->request_exit(code->value_or(0));
  return Json(nullptr);
}

}  // namespace

// Letter case and spaces around the entry do not matter. For the label "Install", the entries "
// INSTALL ", "Yes" and "true" all mean yes, while "ok" means no.
bool answer_means_yes(std::string_view entry, std::string_view yes_label) {
  const std::string e = lowered(trimmed(entry));
  return e == "yes" || e == "true" || e == lowered(yes_label);
}

// The dialogs are asynchronous because they wait for a person, which would block the dispatching
// thread in a synchronous handler. Call this once per table, since adding a name again throws.
void register_dialog_and_process_facilities(CommandTable& table) {
  table.add_async("plugin:dialog|message", ErrorForm::Text, dialog_message);
  table.add_async("plugin:dialog|ask", ErrorForm::Text, dialog_ask);
  table.add_sync("plugin:process|restart", ErrorForm::Text, process_restart);
  table.add_sync("plugin:process|exit", ErrorForm::Text, process_exit);
}

}  // namespace ostrel::ipc
