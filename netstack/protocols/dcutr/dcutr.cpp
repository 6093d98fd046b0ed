/*
 * Refuses an enabled config before constructing anything; otherwise the caller gets ownership of
 * the behaviour.
 */
#include "netstack/protocols/dcutr/dcutr.h"

namespace netstack::dcutr {

Result<std::unique_ptr<Behaviour>> Behaviour::create(Config config) {
  if (config.enabled) return netstack::Error::unsupported_protocol;
  return std::unique_ptr<Behaviour>(new Behaviour());
}

}  // namespace netstack::dcutr
