#pragma once

// The person detector's output as its reference run (TensorFlow.js, CPU backend) prints it, for
// the tests and the split's benchmark: a JSON array of 56 numbers per person, 17 keypoints as
// (y, x, score), then the box as (top, left, bottom, right) and the person's score, all in
// fractions of the picture. Header only, so that the benchmarks take it without the tests'
// library.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/segmentation/detections.h"

namespace support {

inline constexpr std::size_t kNumbersPerPerson = 56;

// The people in the file at `path`; empty when it cannot be read or does not hold a whole
// number of people.
inline std::vector<platform::Detection> readDetectorOutput(const std::string& path) {
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '[' || c == ']' || c == ','; }, ' ');
  std::vector<float> v;
  const char* p = text.c_str();
  char* end = nullptr;
  for (float f = std::strtof(p, &end); end != p; f = std::strtof(p, &end)) {
    v.push_back(f);
    p = end;
  }
  std::vector<platform::Detection> people;
  if (v.size() % kNumbersPerPerson != 0) return people;
  for (std::size_t i = 0; i < v.size(); i += kNumbersPerPerson) {
    platform::Detection d;
    for (std::size_t k = 0; k < platform::kBodyPoints; ++k) {
      d.keypoints.push_back({v[i + 3 * k + 1], v[i + 3 * k], v[i + 3 * k + 2]});
    }
    d.top = v[i + 51];
    d.left = v[i + 52];
    d.bottom = v[i + 53];
    d.right = v[i + 54];
    d.score = v[i + 55];
    people.push_back(d);
  }
  return people;
}

}  // namespace support
