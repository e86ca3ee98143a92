// A picture's own transparency in its cut-out: the islands it keeps that the network sees as
// subject, kept whole in the matte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// A picture with transparency of its own (a cut-out cut out again, a sticker, a product shot on
// a cleared background) already shows its subjects: the islands of pixels it keeps. The network
// sees such a picture over a flat backdrop and is often unsure at the islands' edges and thin
// parts, so cutting it again would shave what the picture itself kept. An island that the
// refined matte mostly takes as subject is therefore kept whole: the final alpha, the picture's
// own times the subject's, then follows the picture's own there. An island that the network
// does not see as subject (at least kIslandSubjectShare of its alpha) is left to the matte.
//
// Islands are the 8-connected working pixels that hold any picture pixel with alpha above 0;
// each working pixel counts with the mean alpha of the picture pixels it overlaps (the working
// grid may be finer or coarser than the picture). Nothing is done unless
// at least kMinTransparentShare of the picture is fully transparent: a picture that is opaque
// but for a few stray pixels is one island, and the matte alone decides its subject.
inline constexpr double kMinTransparentShare = 0.01;
inline constexpr double kIslandSubjectShare = 0.5;

// `rgba`: the picture (straight alpha, `bytesPerRow` apart, pictureWidth × pictureHeight);
// `matte`: the refined matte at the working size (width × height), which covers the whole
// picture. Returns whether any island was lifted.
bool liftIslandsSeenAsSubject(const std::uint8_t* rgba, std::size_t bytesPerRow,
                              std::size_t pictureWidth, std::size_t pictureHeight, float* matte,
                              int width, int height);

}  // namespace platform
