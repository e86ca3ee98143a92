/*
 * Binds the macros the build defines for each model file to ordinary functions, so that callers
 * need only the header. Each value is a compile-time constant: nothing here opens a file or checks
 * it.
 */
#include "platform/segmentation/model_location.h"

namespace platform {

const char* installedModelPath() { return TOVALEN_MODEL_PATH; }
std::uint64_t installedModelSize() { return TOVALEN_MODEL_SIZE; }
std::uint32_t installedModelChecksum() { return TOVALEN_MODEL_CRC32; }

// Filled by position: path, size, checksum, the order of InstalledFile's fields, which has to stay
// in step with these lists.
InstalledFile installedDetectorGraph() {
  return {TOVALEN_DETECTOR_GRAPH_PATH, TOVALEN_DETECTOR_GRAPH_SIZE, TOVALEN_DETECTOR_GRAPH_CRC32};
}
InstalledFile installedDetectorWeights() {
  return {TOVALEN_DETECTOR_WEIGHTS_PATH, TOVALEN_DETECTOR_WEIGHTS_SIZE,
          TOVALEN_DETECTOR_WEIGHTS_CRC32};
}
InstalledFile installedObjectDetectorGraph() {
  return {TOVALEN_OBJECTS_GRAPH_PATH, TOVALEN_OBJECTS_GRAPH_SIZE, TOVALEN_OBJECTS_GRAPH_CRC32};
}
InstalledFile installedObjectDetectorWeights() {
  return {TOVALEN_OBJECTS_WEIGHTS_PATH, TOVALEN_OBJECTS_WEIGHTS_SIZE,
          TOVALEN_OBJECTS_WEIGHTS_CRC32};
}

const char* modelInstaller() { return TOVALEN_MODEL_INSTALLER; }
const char* detectorInstaller() { return TOVALEN_DETECTOR_INSTALLER; }

}  // namespace platform
