// The bytes of a model file, through the loader the tool uses: a network or a one-line error.
// The network is not run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/host/cpus.h"
#include "platform/net/network.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::host::setThreadBudget(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const std::unique_ptr<platform::net::Network> network =
      platform::net::Network::loadFromMemory(data, size, &error);
  // A refusal says why, on one line.
  if (!network && (error.empty() || error.find('\n') != std::string::npos)) {
    std::fprintf(stderr, "refused without a one-line reason: \"%s\"\n", error.c_str());
    std::abort();
  }
  return 0;
}
