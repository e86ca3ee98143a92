// The argument list, as the tool reads it: the fuzz input split on NUL bytes into entries.
// Besides crashes, it stops on any outcome the command line cannot have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cutout/run_configuration.h"

namespace {

const std::string kUsage = "usage: tovalen-vision <input> <output.png> [--crop] [--point x y]";
const std::string kUnknown = "unknown argument ";

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    args.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        args.emplace_back();
      } else {
        args.back().push_back(static_cast<char>(data[i]));
      }
    }
  }

  ToolArguments parsed;
  const std::optional<Failure> failure = parseArguments(args, &parsed);
  if (args.size() < 2) {
    check(failure && failure->status == 1 && failure->message == kUsage);
    return 0;
  }
  if (failure) {
    // The refused word is one of the entries after the two paths, character for character.
    check(failure->status == 1 && failure->message.starts_with(kUnknown));
    const std::string word = failure->message.substr(kUnknown.size());
    bool named = false;
    for (std::size_t i = 2; i < args.size(); ++i) named = named || args[i] == word;
    check(named);
    return 0;
  }
  // Both paths become file URLs in the run configuration: the text itself when it is absolute
  // or empty, else the text after the working directory.
  configureRun(parsed);
  for (const auto& [url, text] :
       {std::pair{input.path, args[0]}, std::pair{output.path, args[1]}}) {
    check(text.empty() ? url.empty() : url.starts_with('/') && url.ends_with(text));
  }
  if (point) check(point->x >= 0 && point->x <= 1 && point->y >= 0 && point->y <= 1);
  bool cropGiven = false;
  for (std::size_t i = 2; i < args.size(); ++i) cropGiven = cropGiven || args[i] == "--crop";
  check(crop == cropGiven);
  return 0;
}
