// The forms a cut-out is written in, as people name them: the file format (png, webp, jpeg or
// jpg, in any case) and the colour laid under it (#rgb, #rrggbb or a CSS colour name, in any
// case). Every face of the tool that takes these values (the batch's command line, a service's
// query) reads them here, so that each means the same everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/image_file.h"

using Colour = std::array<std::uint8_t, 3>;  // red, green, blue

// "png", "webp", "jpeg" or "jpg" in any case; none for anything else.
std::optional<platform::ImageFileType> parseImageFormat(const std::string& text);

// "#rgb" or "#rrggbb" (hexadecimal digits in any case; #rgb is #rrggbb with each digit twice),
// or one of the 148 colour names of CSS ("white", "SteelBlue", "grey" and "gray"); none for
// anything else.
std::optional<Colour> parseColour(const std::string& text);

// The usual name of a format ("png", "webp", "jpeg"), its file extension (".png", ".webp",
// ".jpg") and its media type ("image/png", "image/webp", "image/jpeg").
const char* formatName(platform::ImageFileType type);
const char* formatExtension(platform::ImageFileType type);
const char* formatMediaType(platform::ImageFileType type);

// A colour as "#rrggbb", lower case.
std::string colourText(const Colour& colour);
