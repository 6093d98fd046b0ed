// Per responder, the posts of its last checked manifest that we asked for
// and that are not settled yet, and how far its sync cursor may rise.
//
// The cursor never passes a post that is not settled: it rises to just below
// the lowest clock still pending or failed, and to the manifest's settled
// clock once nothing is. A failed post keeps the cursor below it, so the
// next manifest lists it again. A newer manifest of the same responder
// replaces the round.
//
// The stored cursor is written once per batch of settled posts and when a
// round ends; between writes it stays lower than it may be, never higher.
//
// Threading: used on the network service's strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>


namespace ostrel::services {
struct ManifestCheck;
}

namespace ostrel::p2p {

// Settled posts per cursor write.
inline constexpr std::size_t kSettlesPerCursorWrite = 100;

class ContentSyncRounds {
 public:
  explicit ContentSyncRounds(std::size_t settles_per_write = kSettlesPerCursorWrite)
      : settles_per_write_(settles_per_write) {}

  // The stored cursor already stands at the check's bound.
  void begin(const std::string& responder, const services::ManifestCheck& check);
  // The post is settled. A clock to store as the responder's cursor when a
  // write is due: the cursor rose since the last write, and the round ended
  // or `settles_per_write` posts settled since then.
  std::optional<std::uint64_t> settle(const std::string& responder, std::string_view post_id);
  // The post was not settled (no answer, another error, a request not built).
  // A clock to store when this ends the round with a rise not yet written.
  std::optional<std::uint64_t> fail(const std::string& responder, std::string_view post_id);
  // A round of the responder's awaits posts.
  bool busy(std::string_view responder) const { return rounds_.find(responder) != rounds_.end(); }
  // The clock the manifest listed for a post still awaited.
  std::optional<std::uint64_t> listed_clock(const std::string& responder, std::string_view post_id) const;
  // The media hashes the manifest listed for a post still awaited.
  std::vector<std::string> listed_media(const std::string& responder, std::string_view post_id) const;

 private:
  struct Round {
    std::uint64_t target = 0;
    std::uint64_t raised = 0;   // how far the cursor may stand now
    std::uint64_t written = 0;  // how far it was last stored
    std::size_t settled_since_write = 0;
    std::map<std::string, std::uint64_t, std::less<>> pending;  // post id -> listed clock
    std::multiset<std::uint64_t> pending_clocks;
    std::map<std::string, std::vector<std::string>, std::less<>> media;  // post id -> listed hashes
    std::optional<std::uint64_t> lowest_failed;
  };
  static std::optional<std::uint64_t> bound(const Round& r);
  // Takes the post out of the round; false when it is not pending there.
  static bool take(Round& r, std::string_view post_id, std::uint64_t* clock);

  std::size_t settles_per_write_;
  std::map<std::string, Round, std::less<>> rounds_;
};

}  // namespace ostrel::p2p
