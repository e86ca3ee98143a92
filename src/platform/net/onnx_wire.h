#pragma once

// A model's bytes split in two at the protobuf wire level, before protobuf parses them: the
// model without its initializers' raw data (small: the graph, names, shapes), and where each
// initializer's raw data lies in the bytes. The loader then parses the small message and reads
// the weights where they are, in the caller's memory (the mapped file), without protobuf
// copying tens of megabytes into strings first.

#include <cstddef>
#include <string>
#include <vector>

namespace platform::net {

struct StrippedModel {
  std::string message;  // the ModelProto without the graph's initializers' raw_data
  struct Span {
    std::size_t offset = 0;  // in the original bytes
    std::size_t size = 0;
    bool present = false;  // the initializer had raw_data
  };
  std::vector<Span> raw;  // one per initializer, in the order they come
};

// False when the bytes are not a well-formed message at the levels walked (model, graph,
// initializer): the caller then lets protobuf parse them whole, and say what is wrong.
bool stripInitializerData(const unsigned char* data, std::size_t size, StrippedModel* out);

}  // namespace platform::net
