// fetch_link_preview's work: one GET of a web link with its own libcurl
// handle, then the preview values of the page. Only global unicast addresses
// are connected to, on every redirect hop, unless the address lies in a range
// of OSTREL_LINK_PREVIEW_ALLOW (comma-separated addresses or CIDR ranges).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel::services {

inline constexpr std::string_view kPreviewUserAgent = "Mozilla/5.0 (compatible; OstrelBot/1.0)";
inline constexpr std::string_view kPreviewAllowEnv = "OSTREL_LINK_PREVIEW_ALLOW";

// Whether an address may be connected to: global unicast, or inside one of
// the `allow` ranges (the environment variable's syntax).
bool preview_address_allowed(const boost::asio::ip::address& addr, std::string_view allow);

// The absolute address of an og:image value on the page at `page_url`: kept
// when it starts with "http://" or "https://", "https:" put before "//...",
// else resolved against `page_url`; none unless the result is http or https.
std::optional<std::string> resolve_preview_image(const std::string& page_url, const std::string& value);

// The LinkPreview object of `url`, or the failure text. Blocking: runs the
// download and the parse on the calling thread.
std::variant<nlohmann::ordered_json, std::string> fetch_link_preview_blocking(const std::string& url);

// The same, run on the preview threads (at most four at once, large stacks);
// resumes the caller on its own executor.
boost::asio::awaitable<std::variant<nlohmann::ordered_json, std::string>> fetch_link_preview(std::string url);

}  // namespace ostrel::services
