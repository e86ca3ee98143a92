// What the imaging benchmarks share: their options (--threads N, --runs N after the positional
// arguments) and the photo they time, decoded as the tool decodes it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/host/cpus.h"
#include "platform/imaging/picture.h"
#include "platform/system.h"

// Reads the options from argv[firstOption] on into the thread budget and `*runs`, starts the
// platform and decodes argv[1]; null (after a message on standard error) when it cannot.
inline std::shared_ptr<platform::DecodedPicture> benchPhoto(int argc, char** argv, int firstOption,
                                                            int* runs) {
  for (int i = firstOption; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      platform::host::setThreadBudget(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      *runs = std::max(1, std::atoi(argv[++i]));
    }
  }
  platform::Error error;
  if (!platform::initialize(&error)) {
    std::fprintf(stderr, "%s\n", error.localizedDescription.c_str());
    return nullptr;
  }
  std::string reason;
  auto picture = platform::decodePictureFile(argv[1], &reason);
  if (!picture) std::fprintf(stderr, "%s\n", reason.c_str());
  return picture;
}
