#include "batch_helpers.h"

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cutout/batch_report.h"

namespace batch_tests {

namespace fs = std::filesystem;

const std::string kTool = TOOL_PATH;
const std::string kBatch = BATCH_PATH;
const std::string kSamples = SAMPLES_DIR;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::set<std::string> namesIn(const std::string& dir, bool deep) {
  std::set<std::string> names;
  if (!deep) {
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.insert(e.path().lexically_relative(dir).string());
  }
  return names;
}

support::Outcome run(const std::vector<std::string>& argv, support::Launch what) {
  what.argv = argv;
  return support::launch(what);
}

std::string toolLine(const std::string& input, const std::string& output,
                     const std::vector<std::string>& options) {
  std::vector<std::string> argv{kTool, input, output};
  argv.insert(argv.end(), options.begin(), options.end());
  const support::Outcome r = run(argv);
  if (r.status != 0) {
    std::string message = r.err;
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return batchFailureLine(input, r.status, message);
  }
  long w, h, x, y;
  if (std::sscanf(r.out.c_str(), "{\"w\":%ld,\"h\":%ld,\"x\":%ld,\"y\":%ld}", &w, &h, &x, &y) !=
      4) {
    return "unreadable report: " + r.out;
  }
  return batchSuccessLine(input, output, w, h, x, y);
}

namespace {

void put32(std::string* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

void chunk(std::string* png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  *png += body;
  put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

}  // namespace

std::string greyPng(int side) {
  std::string raw;
  for (int y = 0; y < side; ++y) {
    raw.push_back(0);  // no filter
    raw.append(static_cast<std::size_t>(side) * 3, static_cast<char>(128));
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(size);
  std::string header;
  put32(&header, static_cast<std::uint32_t>(side));
  put32(&header, static_cast<std::uint32_t>(side));
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(&png, "IHDR", header);
  chunk(&png, "IDAT", z);
  chunk(&png, "IEND", "");
  return png;
}

std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  std::string header;
  put32(&header, width);
  put32(&header, height);
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(&png, "IHDR", header);
  chunk(&png, "IDAT", std::string("\x78\x01\x03\x00\x00\x00\x00\x01", 8));
  chunk(&png, "IEND", "");
  return png;
}

}  // namespace batch_tests
