#pragma once

// What the batch's tests share: files, runs of the built programs, and the tool's line for a
// picture as the batch would print it.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/launch.h"

namespace batch_tests {

extern const std::string kTool;
extern const std::string kBatch;
extern const std::string kSamples;

std::string contents(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::vector<std::string> lines(const std::string& text);
// The names in a folder, or with `deep` every path under it relative to it.
std::set<std::string> namesIn(const std::string& dir, bool deep = false);

// A run of a program; its argv replaces what.argv.
support::Outcome run(const std::vector<std::string>& argv,
                     support::Launch what = support::Launch{.seconds = 600});

// What the tool says of one picture, as the batch's line for it would say it.
std::string toolLine(const std::string& input, const std::string& output,
                     const std::vector<std::string>& options);

// A uniform grey 8-bit RGB PNG: a picture with no subject in it.
std::string greyPng(int side);

// A PNG whose header announces width × height pixels, with next to no data behind it.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height);

// A PNG's bytes without its text chunks (tEXt): the batch's cut-out is the tool's but for the
// record it keeps of how it was made.
std::string withoutText(const std::string& png);

// A file the batch wrote without its record: a PNG without its text chunks, a JPEG without its
// XMP segment, a WebP without its XMP chunk (and the header's flag for it): the bytes of the
// same cut-out made without a record.
std::string withoutRecord(const std::string& file);

// The record the batch keeps in a PNG it wrote (its tEXt chunk "tovalen-vision"), or "".
std::string pngRecord(const std::string& png);

}  // namespace batch_tests
