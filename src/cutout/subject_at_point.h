// --point's subject: the instance whose label lies at or next to the point in the observation's
// label mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/index_set.h"
#include "platform/observation.h"

// The first labelled byte near the point (px, py) of a label mask: square windows of radius 0
// to 3 around the pixel the point falls on, rows from the top and columns from the left within
// each. Returns 0 when none of them holds a label.
std::uint8_t labelNearPoint(const std::uint8_t* base, std::int64_t width, std::int64_t height,
                            std::int64_t bytesPerRow, double px, double py);

// The selection narrowed to the one instance under the point; none when nothing near the point
// is labelled, or the label found is not one of the observation's instances.
std::optional<platform::IndexSet> instanceAtPoint(
    const platform::InstanceMaskObservation& observation, double px, double py);
