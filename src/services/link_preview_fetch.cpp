/*
 * Fetches a web page with libcurl and turns it into a small JSON preview, or into an error string
 * when that fails. The coroutine entry queues a job for a pool of worker threads; a worker runs
 * the blocking fetch and posts the result back to the awaiting coroutine's executor. During a
 * transfer, curl calls back into functions that share one Transfer value: one vets each address
 * before a socket is opened, one notes when the final headers have ended, and one collects the
 * body up to a limit. The status, content type and page values are judged only after curl returns.
 */
#include "src/services/link_preview_fetch.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "src/platform/curl_global.h"
#include "src/services/link_preview_page.h"

namespace ostrel::services {
namespace {

namespace ip = boost::asio::ip;
using Json = nlohmann::ordered_json;
using Outcome = std::variant<Json, std::string>;

// Covers a whole transfer, redirects included, so a slow site holds its worker for about ten
// seconds at most before the page is parsed.
constexpr long kTimeoutMs = 10'000;
constexpr long kMaxRedirects = 5;
// Also the number of fetches that can run at once; further jobs wait in the queue.
constexpr int kWorkers = 4;
constexpr std::size_t kWorkerStack = 64u << 20;

bool v4_global(const ip::address_v4& a) {
  static constexpr const char* kNonGlobal[] = {
      "0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",     "169.254.0.0/16",
      "172.16.0.0/12",  "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24",  "192.168.0.0/16",
      "198.18.0.0/15",  "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",     "240.0.0.0/4"};
  const auto v = a.to_uint();
  for (const char* net : kNonGlobal) {
    const auto n = ip::make_network_v4(net);
    const std::uint32_t mask = n.netmask().to_uint();
    if ((v & mask) == n.network().to_uint()) return false;
  }
  return true;
}

// Works by admission rather than by exclusion: whatever is outside 2000::/3, such as ::1 or
// fe80::1, is refused by the first mask test, and the later tests carve special blocks out of that
// range.
bool v6_global(const ip::address_v6& a) {
  if (a.is_v4_mapped()) return v4_global(ip::make_address_v4(ip::v4_mapped, a));
  const auto b = a.to_bytes();
  if ((b[0] & 0xE0) != 0x20) return false;                          // only 2000::/3 is global unicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;    // 2001::/23 special purpose
  // These addresses carry an IPv4 address in the bytes after the prefix, which the IPv4 rules
  // would not get to see.
  if (b[0] == 0x20 && b[1] == 0x02) return false;                   // 6to4
  return true;
}

// Tests an address against a comma-separated list of single addresses and CIDR ranges. Blanks
// around an entry are trimmed; empty or unparsable entries are skipped, so one bad entry does not
// disable the rest. An empty list matches nothing.
bool in_allowed_range(const ip::address& addr, std::string_view allow) {
  while (!allow.empty()) {
    const std::size_t comma = allow.find(',');
    std::string item(allow.substr(0, comma));
    allow = comma == std::string_view::npos ? std::string_view() : allow.substr(comma + 1);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item.empty()) continue;
    boost::system::error_code ec;
    if (item.find('/') == std::string::npos) {
      const auto single = ip::make_address(item, ec);
      if (!ec && single == addr) return true;
      continue;
    }
    // The entry is parsed in the family of the address, so a range of the other family fails to
    // parse and is passed over. A mapped IPv6 address is therefore not matched by an IPv4 range
    // here.
    if (addr.is_v4()) {
      const auto net = ip::make_network_v4(item, ec);
      if (!ec && (addr.to_v4().to_uint() & net.netmask().to_uint()) == net.network().to_uint()) return true;
    } else {
      const auto net = ip::make_network_v6(item, ec);
      if (ec) continue;
      const auto bytes = addr.to_v6().to_bytes();
      const auto base = net.network().to_bytes();
      unsigned bits = net.prefix_length();
      bool match = true;
      // Compares prefix bits byte by byte. For a /20 prefix, bits runs 20, 12, 4, giving the masks
      // FF, FF and F0, and then reaches 0 and ends the loop; a /0 prefix compares nothing and
      // matches every IPv6 address.
      for (std::size_t i = 0; i < bytes.size() && bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
        const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - std::min(bits, 8u)));
        if ((bytes[i] & mask) != (base[i] & mask)) match = false;
      }
      if (match) return true;
    }
  }
  return false;
}

// Text for the HTTP error message, so 404 reads "HTTP error: 404 Not Found"; a code without an
// entry gets the placeholder at the end.
std::string_view reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue"; case 101: return "Switching Protocols"; case 102: return "Processing";
    case 103: return "Early Hints"; case 200: return "OK"; case 201: return "Created"; case 202: return "Accepted";
    case 203: return "Non Authoritative Information"; case 204: return "No Content"; case 205: return "Reset Content";
    case 206: return "Partial Content"; case 207: return "Multi-Status"; case 208: return "Already Reported";
    case 226: return "IM Used"; case 300: return "Multiple Choices"; case 301: return "Moved Permanently";
    case 302: return "Found"; case 303: return "See Other"; case 304: return "Not Modified";
    case 305: return "Use Proxy"; case 307: return "Temporary Redirect"; case 308: return "Permanent Redirect";
    case 400: return "Bad Request"; case 401: return "Unauthorized"; case 402: return "Payment Required";
    case 403: return "Forbidden"; case 404: return "Not Found"; case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable"; case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout"; case 409: return "Conflict"; case 410: return "Gone";
    case 411: return "Length Required"; case 412: return "Precondition Failed"; case 413: return "Payload Too Large";
    case 414: return "URI Too Long"; case 415: return "Unsupported Media Type"; case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed"; case 418: return "I'm a teapot"; case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity"; case 423: return "Locked"; case 424: return "Failed Dependency";
    case 426: return "Upgrade Required"; case 428: return "Precondition Required"; case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large"; case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error"; case 501: return "Not Implemented"; case 502: return "Bad Gateway";
    case 503: return "Service Unavailable"; case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported"; case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage"; case 508: return "Loop Detected"; case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Copies one part out of a parsed URL and frees curl's own string, so the result does not depend
// on the handle. A part that is absent gives none, as does a failure.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The scheme as a URL parser reads it ("" when the text has none).
std::string leading_scheme(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') {
      std::string scheme(url.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return scheme;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

std::optional<std::string> resolve_image(CURLU* base, const std::string& value) {
  std::string out;
  if (value.starts_with("http://") || value.starts_with("https://")) {
    out = value;
  } else if (value.starts_with("//")) {
    out = "https:" + value;
  } else {
    // Setting a relative URL on a handle rewrites that handle, so the join is done on a duplicate
    // and the base stays usable. The flag lets curl accept schemes it does not support, leaving
    // the decision to the check below.
    Url joined(curl_url_dup(base));
    if (!joined || curl_url_set(joined.get(), CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return std::nullopt;
    }
    auto text = url_part(joined.get(), CURLUPART_URL);
    if (!text) return std::nullopt;
    out = std::move(*text);
  }
  // Applies to all three branches; a data: reference, for instance, can come through the join and
  // is dropped here.
  const std::string scheme = leading_scheme(out);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return out;
}

// State of one fetch, shared by the curl callbacks through their user pointer. It must outlive
// curl_easy_perform, and curl must be set before that call because the header and body callbacks
// query the handle.
struct Transfer {
  std::string allow;
  std::string refused;  // the address the open-socket check refused
  std::string body;
  bool final_headers = false;
  bool stopped = false;  // the write callback ended the transfer on purpose
  CURL* curl = nullptr;
};

// Curl calls this with the resolved address just before it connects, for redirect targets too. The
// check thus applies to the address really used, not to the host name, and a later DNS answer
// cannot slip past it.
curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* addr) {
  auto& t = *static_cast<Transfer*>(data);
  std::optional<ip::address> target;
  if (addr->family == AF_INET && addr->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    // The socket structure holds the address in network byte order, while address_v4 takes an
    // integer in host order.
    target = ip::address_v4(ntohl(in->sin_addr.s_addr));
  } else if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    target = ip::address_v6(bytes);
  }
  if (!target || !preview_address_allowed(*target, t.allow)) {
    if (target) t.refused = target->to_string();
    // Makes curl treat this address as a failed connection; if no other address of the host works,
    // the transfer ends with CURLE_COULDNT_CONNECT, which the caller pairs with the refused
    // address for its message.
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  // An empty line ends one header block, and a redirected fetch has a block per response. Interim
  // 1xx and redirect blocks leave the flag false, so a later failure is reported as a fetch error
  // and not as a body read error.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    t.final_headers = code >= 200 && !(code >= 300 && code < 400);
  }
  return size * n;
}

// A value with control or non-ASCII characters counts as not HTML, and so does an empty one. The
// type is searched for as a substring, so parameters such as "text/html; charset=utf-8" do not
// matter.
bool is_html(std::string_view content_type) {
  for (const char c : content_type) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return content_type.find("text/html") != std::string_view::npos ||
         content_type.find("application/xhtml") != std::string_view::npos;
}

std::string content_type_of(CURL* curl) {
  // The pointer belongs to the curl handle and stays null when the response named no type, hence
  // the copy and the empty fallback.
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  return type ? std::string(type) : std::string();
}

// Returning fewer bytes than were offered makes curl abort with CURLE_WRITE_ERROR; the stopped
// flag tells the caller that this was deliberate.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
  // An error status or a page that is not HTML is not read.
  if (code < 200 || code > 299 || !is_html(content_type_of(t.curl))) {
    t.stopped = true;
    return 0;
  }
  // Cannot wrap below zero: the body is never filled beyond the limit, and reaching it ends the
  // transfer. The last chunk is cut to fit, and the part of the page collected so far is still
  // parsed.
  const std::size_t room = kPreviewBodyLimit - t.body.size();
  t.body.append(data, std::min(room, size * n));
  if (t.body.size() >= kPreviewBodyLimit) {
    t.stopped = true;
    return 0;
  }
  return size * n;
}

// Every key is present in every preview, with null for a missing value, and the ordered JSON type
// keeps them in the order set here.
Json preview_json(const std::string& url, std::optional<std::string> title, std::optional<std::string> description,
                  std::optional<std::string> image, std::optional<std::string> site_name) {
  auto value = [](std::optional<std::string>& v) { return v ? Json(std::move(*v)) : Json(nullptr); };
  Json out = Json::object();
  out["url"] = url;
  out["title"] = value(title);
  out["description"] = value(description);
  out["image_url"] = value(image);
  out["site_name"] = value(site_name);
  return out;
}

// Four worker threads with large stacks (the HTML parser recurses), made
// on first use and kept for the life of the process.
class PreviewWorkers {
 public:
  static PreviewWorkers& instance() {
    // Never destroyed: the detached threads go on waiting on its mutex and condition variable
    // until the process ends, so a destructor at exit would pull these from under them.
    static auto* workers = new PreviewWorkers();
    return *workers;
  }

  // Returns at once without waiting for a free worker; jobs are taken in the order they were
  // queued.
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  PreviewWorkers() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (int i = 0; i < kWorkers; ++i) {
      pthread_t thread;
      pthread_create(&thread, &attr, &PreviewWorkers::run, this);
    }
    pthread_attr_destroy(&attr);
  }

  static void* run(void* self) {
    auto& w = *static_cast<PreviewWorkers*>(self);
    for (;;) {
      // Declared inside the loop so that a finished job and all it captured are released before
      // the worker waits for the next one.
      std::function<void()> job;
      {
        std::unique_lock lock(w.mutex_);
        // The predicate covers both spurious wakeups and a job queued before this worker began to
        // wait.
        w.ready_.wait(lock, [&] { return !w.jobs_.empty(); });
        job = std::move(w.jobs_.front());
        w.jobs_.pop_front();
      }
      // Runs with the mutex released; otherwise one fetch would block both the other workers and
      // every post.
      job();
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

// The allow list is consulted first and can only widen the result: it can admit a private address,
// but it does not restrict the global ones. The socket callback relies on this for each
// connection.
bool preview_address_allowed(const ip::address& addr, std::string_view allow) {
  if (in_allowed_range(addr, allow)) return true;
  return addr.is_v4() ? v4_global(addr.to_v4()) : v6_global(addr.to_v6());
}

std::optional<std::string> resolve_preview_image(const std::string& page_url, const std::string& value) {
  Url base(curl_url());
  if (!base || curl_url_set(base.get(), CURLUPART_URL, page_url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return resolve_image(base.get(), value);
}

// Blocks the calling thread for the whole transfer, which is why the coroutine version runs it on
// a worker. Success gives the JSON alternative, and a failure gives a message in the string
// alternative.
Outcome fetch_link_preview_blocking(const std::string& url) {
  platform::ensure_curl_global_init();

  const std::string scheme = leading_scheme(url);
  if (scheme.empty()) return std::string("Invalid URL: relative URL without a base");
  if (scheme != "http" && scheme != "https") return "Unsupported URL scheme: " + scheme;
  Url parsed(curl_url());
  if (!parsed) return std::string("Invalid URL: out of memory");
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::string("Invalid URL: ") + curl_url_strerror(rc);
  }
  std::optional<std::string> host = url_part(parsed.get(), CURLUPART_HOST);
  // The host serves as the site name when the page offers none, so its case is normalised; a
  // bracketed IPv6 literal is left as it is.
  if (host && !host->starts_with('[')) {
    for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto request_url = url_part(parsed.get(), CURLUPART_URL);

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl || !request_url) return std::string("Failed to create HTTP client: out of memory");
  Transfer t;
  t.curl = curl.get();
  // Read anew for each fetch and copied into the transfer state; with the variable unset the list
  // is empty and only global addresses pass.
  if (const char* allow = std::getenv(std::string(kPreviewAllowEnv).c_str())) t.allow = allow;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, request_url->c_str());
  // Both limits are needed: the first covers the URL asked for, the second keeps a redirect from
  // leading to another protocol that curl supports.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  // Keeps curl from using signals for timeouts, which does not work well with transfers on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kPreviewUserAgent).c_str());
  // An empty proxy also overrides the proxy environment variables. Through a proxy, the socket
  // callback would see the proxy's address instead of the target's.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(c);

  // A write error caused by the body callback is not a failure. It means that the limit was
  // reached or the response was not worth reading, and the checks below tell which.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    if (!t.refused.empty() && rc == CURLE_COULDNT_CONNECT) {
      return "Failed to fetch URL: address not allowed: " + t.refused;
    }
    const std::string why = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
    return (t.final_headers ? "Failed to read response body: " : "Failed to fetch URL: ") + why;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return fmt::format("HTTP error: {} {}", code, reason_phrase(code));
  // A successful response that is not HTML still yields a preview, holding just the URL and the
  // host as site name.
  if (!is_html(content_type_of(c))) return preview_json(url, std::nullopt, std::nullopt, std::nullopt, host);

  PreviewPageValues page = read_preview_page(t.body);
  std::optional<std::string> image;
  // The base is the URL asked for, not the one a redirect led to. An image that cannot be resolved
  // becomes null without failing the preview.
  if (page.image) image = resolve_image(parsed.get(), *page.image);
  return preview_json(url, std::move(page.title), std::move(page.description), std::move(image),
                      page.site_name ? std::move(page.site_name) : std::move(host));
}

// Bridges the blocking fetch to a coroutine: the awaiting coroutine is suspended while a worker
// does the transfer, and its own executor is not blocked.
boost::asio::awaitable<Outcome> fetch_link_preview(std::string url) {
  auto initiate = [](auto handler, std::string u) {
    // Counts as outstanding work on the handler's executor, so an io_context does not run out of
    // work and return while the fetch is still on a worker thread.
    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    // The completion handler can only be moved, while std::function needs a copyable callable;
    // sharing ownership of the handler and its guard satisfies both.
    auto shared = std::make_shared<std::pair<decltype(handler), decltype(guard)>>(std::move(handler), std::move(guard));
    PreviewWorkers::instance().post([shared, u = std::move(u)]() mutable {
      auto back = shared->second.get_executor();
      // The capture initialiser runs the fetch here on the worker, before anything is posted; only
      // the finished result travels to the executor, where the handler then resumes the coroutine.
      boost::asio::post(back, [shared, r = fetch_link_preview_blocking(u)]() mutable {
        std::move(shared->first)(std::move(r));
      });
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
      initiate, boost::asio::use_awaitable, std::move(url));
}

}  // namespace ostrel::services
