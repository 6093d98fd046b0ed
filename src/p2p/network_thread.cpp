#include "src/p2p/network_thread.h"

namespace ostrel::p2p {

NetworkThread::NetworkThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

NetworkThread::~NetworkThread() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ostrel::p2p
