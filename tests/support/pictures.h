#pragma once

// Encoded pictures held against each other: the same file, or else the same pixels (the PNG
// writer's deflate may, very rarely, encode the same pixels another way).

#include <gtest/gtest.h>

#include <string>

namespace support {

::testing::AssertionResult samePicture(const std::string& got, const std::string& want);

}  // namespace support
