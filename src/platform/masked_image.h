#pragma once

#include "platform/error.h"
#include "platform/picture.h"
#include "platform/pixel_buffer.h"
#include "platform/segmentation.h"

namespace platform {

// The full-frame cut-out of `picture`: RGBA8 at the picture's size whose alpha is `weights`
// (one per working pixel, in [0, 1]) scaled up bilinearly to the frame, times the picture's own
// alpha; the colour is the picture's where the alpha is above 0 and exactly 0 where it is 0.
// Working pixel (i, j) covers the picture between its centres, as in the scaling down for the
// network: picture x maps to working x' = (x + 0.5) × workingWidth / width - 0.5.
// Null plus an error when the memory cannot be had.
PixelBufferRef composeMaskedPicture(const DecodedPicture& picture, const float* weights,
                                    WorkingSize size, Error* error);

// The smallest part of an RGBA8 buffer that holds every pixel with alpha above 0 (a 0 × 0 buffer
// when there is none).
PixelBufferRef cropToVisible(const PixelBuffer& buffer);

}  // namespace platform
