// Per responder, the posts of its last checked manifest that we asked for
// and that are not settled yet, and how far its sync cursor may rise.
//
// The cursor never passes a post that is not settled: it rises to just below
// the lowest clock still pending or failed, and to the manifest's settled
// clock once nothing is. A failed post keeps the cursor below it, so the
// next manifest lists it again. A newer manifest of the same responder
// replaces the round.
//
// Threading: used on the network service's strand only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>


namespace ostrel::services {
struct ManifestCheck;
}

namespace ostrel::p2p {

class ContentSyncRounds {
 public:
  void begin(const std::string& responder, const services::ManifestCheck& check);
  // The post is settled; the clock the responder's cursor may now rise to,
  // when that is higher than before.
  std::optional<std::uint64_t> settle(const std::string& responder, std::string_view post_id);
  // The post was not settled (no answer, another error, a request not built).
  void fail(const std::string& responder, std::string_view post_id);
  // The clock the manifest listed for a post still awaited.
  std::optional<std::uint64_t> listed_clock(const std::string& responder, std::string_view post_id) const;

 private:
  struct Round {
    std::uint64_t target = 0;
    std::uint64_t raised = 0;
    std::map<std::string, std::uint64_t, std::less<>> pending;  // post id -> listed clock
    std::optional<std::uint64_t> lowest_failed;
  };
  static std::optional<std::uint64_t> bound(const Round& r);

  std::map<std::string, Round, std::less<>> rounds_;
};

}  // namespace ostrel::p2p
