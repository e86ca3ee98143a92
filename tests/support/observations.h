// Observations made as the request handler makes them (platform/observation.h), of subjects a
// test gives as found: what the network saw is empty unless it is given too.
#pragma once

#include <future>
#include <memory>
#include <utility>

#include "platform/observation.h"

namespace support {

inline platform::InstanceMaskObservation observationOf(
    platform::FoundSubjects subjects,
    std::shared_ptr<const platform::DecodedPicture> picture = nullptr,
    std::shared_ptr<const platform::SeenPicture> seen =
        std::make_shared<const platform::SeenPicture>()) {
  std::promise<platform::FoundSubjects> found;
  found.set_value(std::move(subjects));
  return platform::InstanceMaskObservation(found.get_future().share(), std::move(picture),
                                           std::move(seen));
}

}  // namespace support
