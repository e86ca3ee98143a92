/*
 * Hands the build-time macros for the model's path, size and CRC-32 to callers as functions.
 */
#include "platform/segmentation/model_location.h"

namespace platform {

const char* installedModelPath() { return TOVALEN_MODEL_PATH; }
std::uint64_t installedModelSize() { return TOVALEN_MODEL_SIZE; }
std::uint32_t installedModelChecksum() { return TOVALEN_MODEL_CRC32; }

}  // namespace platform
