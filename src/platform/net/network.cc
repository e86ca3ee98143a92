#include "platform/net/network.h"

namespace platform::net {

class Graph {};
class Plan {};

Network::Network() = default;
Network::~Network() = default;

std::unique_ptr<Network> Network::load(const std::string& path, std::string* error) {
  if (error) *error = "the network runner is not built yet: " + path;
  return nullptr;
}

std::unique_ptr<Network> Network::loadFromMemory(const void*, std::size_t, std::string* error) {
  if (error) *error = "the network runner is not built yet";
  return nullptr;
}

bool Network::run(const float*, int, int, float*, std::string* error) {
  if (error) *error = "the network runner is not built yet";
  return false;
}

static int threads = 0;
int threadCount() { return threads; }
void setThreadCount(int n) { threads = n; }

}  // namespace platform::net
