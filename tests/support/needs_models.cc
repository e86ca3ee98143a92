// Whether the models are required (needs_models.h).

#include "support/needs_models.h"

#include <cstdlib>
#include <cstring>

namespace support {

bool modelsRequired() {
  const char* value = std::getenv("TOVALEN_TESTS_NEED_MODELS");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace support
