// The batch's command line (batch_arguments.h).

#include "cli/batch_arguments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <unordered_map>

#include "cli/batch_inputs.h"

#ifndef TOVALEN_VERSION
#error "the build names the version"
#endif

const char* const kBatchUsage =
    "usage: tovalen-vision-batch <output-dir> <input>... [--crop] [--format png|webp|jpeg] "
    "[--background #rrggbb] [--mask] [--skip-existing] [--from FILE] [--shard K/N]";

namespace {

const char* const kHelp =
    "Cuts the foreground subject out of every input as tovalen-vision would, into\n"
    "<output-dir>, with one JSON line per picture on standard output.\n"
    "\n"
    "An input that is a folder is searched with its subfolders for pictures (.jpg .jpeg\n"
    ".png .webp .tif .tiff .gif .heic .heif .avif, in any case; hidden files and folders\n"
    "are passed over); their cut-outs keep their paths relative to it. Any other input\n"
    "is a picture, whose cut-out is named after its file name. A missing <output-dir> is\n"
    "made.\n"
    "\n"
    "Options:\n"
    "  --crop                  crop each result to the visible subject\n"
    "  --format png|webp|jpeg  the format of the cut-outs (default png; .png .webp .jpg)\n"
    "  --background #rrggbb    lay each cut-out over this colour, opaque (JPEG: white\n"
    "                          unless given)\n"
    "  --mask                  write the subject's alpha alone, as a grey PNG\n"
    "  --skip-existing         leave out the inputs whose cut-out is already there\n"
    "  --from FILE             more inputs, one path per line, after those given here\n"
    "                          (- reads standard input)\n"
    "  --shard K/N             only the inputs at positions K-1, K-1+N, K-1+2N, ... of\n"
    "                          all of them (counted from 0), for N runs that share a job\n"
    "  --help                  print this and exit\n"
    "  --version               print the version and exit\n"
    "\n"
    "Exit status: 0 when every picture was cut out or left out, 1 when one failed or the\n"
    "command line was refused. See tovalen-vision-batch(1).\n";

bool takesValue(const std::string& a) {
  return a == "--format" || a == "--background" || a == "--from" || a == "--shard";
}

// A whole number of decimal digits, no sign, no blank.
std::optional<std::size_t> parseCount(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

std::optional<std::array<std::uint8_t, 3>> parseColour(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    unsigned value = 0;
    for (std::size_t j = 1 + 2 * i; j < 3 + 2 * i; ++j) {
      const char c = text[j];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    rgb[i] = static_cast<std::uint8_t>(value);
  }
  return rgb;
}

// The folder must be one this process can make files in; a missing one is made later.
std::optional<Failure> checkOutputDirectory(const std::string& dir, bool* missing) {
  struct stat st {};
  *missing = false;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT && !dir.empty()) {
      *missing = true;
      return std::nullopt;
    }
    return Failure{kStatusFailed, kWriteFailed + std::strerror(errno) + ": " + dir};
  }
  if (!S_ISDIR(st.st_mode))
    return Failure{kStatusFailed, kWriteFailed + std::strerror(ENOTDIR) + ": " + dir};
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return Failure{kStatusFailed, kWriteFailed + std::strerror(errno) + ": " + dir};
  }
  return std::nullopt;
}

bool outputDirectoryMissing = false;

const char* extensionFor(const platform::ImageFileOptions& form) {
  switch (form.type) {
    case platform::ImageFileType::WebP:
      return ".webp";
    case platform::ImageFileType::JPEG:
      return ".jpg";
    case platform::ImageFileType::PNG:
      break;
  }
  return ".png";
}

// Two pictures for one cut-out, or a cut-out that would be written over a picture.
std::optional<Failure> checkOutputs(const ExpandedInputs& all) {
  std::unordered_map<std::string_view, std::size_t> byName;
  byName.reserve(all.cutOuts.size());
  for (std::size_t i = 0; i < all.cutOuts.size(); ++i) {
    const std::string& out = all.cutOuts[i];
    if (out.empty()) continue;
    const auto [at, fresh] = byName.emplace(out, i);
    if (!fresh) {
      return Failure{kStatusFailed, kWriteFailed + all.pictures[at->second] + " and " +
                                        all.pictures[i] + " would both be written to " + out};
    }
  }
  // Only a cut-out that is there already can be one of the pictures (the same file, by any
  // path); the pictures are looked at only when there are such.
  std::map<std::pair<dev_t, ino_t>, std::size_t> existing;
  for (std::size_t i = 0; i < all.cutOuts.size(); ++i) {
    struct stat st {};
    if (!all.cutOuts[i].empty() && ::stat(all.cutOuts[i].c_str(), &st) == 0) {
      existing.emplace(std::make_pair(st.st_dev, st.st_ino), i);
    }
  }
  if (existing.empty()) return std::nullopt;
  for (const std::string& picture : all.pictures) {
    struct stat st {};
    if (::stat(picture.c_str(), &st) != 0) continue;
    const auto at = existing.find(std::make_pair(st.st_dev, st.st_ino));
    if (at != existing.end()) {
      return Failure{kStatusFailed,
                     kWriteFailed + all.cutOuts[at->second] + " would be written over " + picture};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Failure> readFormValue(FormOption option, const std::string& spelled,
                                     const std::string& value, bool given,
                                     platform::ImageFileOptions* form) {
  const auto refused = [&](const std::string& wanted) {
    return Failure{kStatusFailed,
                   spelled + " needs " + wanted + (given ? ", not " + value : std::string())};
  };
  if (option == FormOption::Format) {
    if (value == "png") {
      form->type = platform::ImageFileType::PNG;
    } else if (value == "webp") {
      form->type = platform::ImageFileType::WebP;
    } else if (value == "jpeg") {
      form->type = platform::ImageFileType::JPEG;
    } else {
      return refused("png, webp or jpeg");
    }
    return std::nullopt;
  }
  const auto colour = parseColour(value);
  if (!colour) return refused("a colour #rrggbb");
  form->background = colour;
  return std::nullopt;
}

std::optional<Failure> checkForm(const platform::ImageFileOptions& form,
                                 const std::string& prefix) {
  if (form.alphaOnly && form.type != platform::ImageFileType::PNG) {
    return Failure{kStatusFailed,
                   prefix + "mask writes PNG: it takes no other " + prefix + "format"};
  }
  if (form.alphaOnly && form.background) {
    return Failure{kStatusFailed,
                   prefix + "mask writes the alpha alone: it takes no " + prefix + "background"};
  }
  return std::nullopt;
}

std::optional<std::string> batchInformation(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help") return std::string(kBatchUsage) + "\n\n" + kHelp;
    if (args[i] == "--version")
      return std::string("tovalen-vision-batch ") + TOVALEN_VERSION + "\n";
    // The output folder is taken whatever its text; after it, an option's value is no option.
    if (i > 0 && takesValue(args[i])) ++i;
  }
  return std::nullopt;
}

std::optional<Failure> makeOutputDirectory(const BatchConfiguration& batch) {
  if (!outputDirectoryMissing) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(batch.outputDirectory, ec);
  if (ec) return Failure{kStatusFailed, kWriteFailed + ec.message() + ": " + batch.outputDirectory};
  outputDirectoryMissing = false;
  return std::nullopt;
}

std::optional<Failure> readBatchArguments(const std::vector<std::string>& args,
                                          BatchConfiguration* batch) {
  if (args.size() < 2) return Failure{kStatusFailed, kBatchUsage};
  *batch = BatchConfiguration{};
  batch->outputDirectory = args[0];
  const std::string& outputDirectory = batch->outputDirectory;
  platform::ImageFileOptions& outputForm = batch->form;
  std::vector<std::string> named;
  std::vector<std::string> lists;
  std::size_t shard = 1, shards = 1;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--crop") {
      batch->crop = true;
    } else if (a == "--mask") {
      outputForm.alphaOnly = true;
    } else if (a == "--skip-existing") {
      batch->skipExisting = true;
    } else if (takesValue(a)) {
      const bool given = i + 1 < args.size();
      const std::string value = given ? args[++i] : std::string();
      const auto refused = [&](const std::string& wanted) {
        return Failure{kStatusFailed,
                       a + " needs " + wanted + (given ? ", not " + value : std::string())};
      };
      if (a == "--format" || a == "--background") {
        if (auto failure =
                readFormValue(a == "--format" ? FormOption::Format : FormOption::Background, a,
                              value, given, &outputForm)) {
          return failure;
        }
      } else if (a == "--from") {
        if (!given || value.empty()) return refused("a file of paths, one a line, or -");
        lists.push_back(value);
      } else {
        const auto slash = value.find('/');
        const auto k =
            slash == std::string::npos ? std::nullopt : parseCount(value.substr(0, slash));
        const auto n =
            slash == std::string::npos ? std::nullopt : parseCount(value.substr(slash + 1));
        if (!k || !n || *k < 1 || *k > *n) return refused("K/N with 1 <= K <= N");
        shard = *k;
        shards = *n;
      }
    } else if (a.rfind("--", 0) == 0) {
      return Failure{kStatusFailed, kUnknownArgument + a};
    } else {
      named.push_back(a);
    }
  }
  if (named.empty() && lists.empty()) return Failure{kStatusFailed, kBatchUsage};
  if (auto failure = checkForm(outputForm, "--")) return failure;
  bool missing = false;
  if (const auto failure = checkOutputDirectory(outputDirectory, &missing)) return failure;

  for (const std::string& list : lists) {
    if (const auto failure = readInputList(list, &named)) return failure;
  }
  ExpandedInputs all;
  if (const auto failure = expandInputs(named, outputDirectory, extensionFor(outputForm),
                                        missing ? std::string() : outputDirectory, &all)) {
    return failure;
  }
  if (const auto failure = checkOutputs(all)) return failure;
  outputDirectoryMissing = missing;

  // Every run of a shared job expands the same list; each keeps its own share of it.
  for (const std::size_t p : shardPositions(all.pictures.size(), shard, shards)) {
    batch->inputs.push_back(std::move(all.pictures[p]));
    batch->outputs.push_back(std::move(all.cutOuts[p]));
  }
  return std::nullopt;
}
