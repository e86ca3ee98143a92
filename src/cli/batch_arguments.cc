// The batch's command line (batch_arguments.h).

#include "cli/batch_arguments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/batch_inputs.h"
#include "cutout/output_form.h"

#ifndef TOVALEN_VERSION
#error "the build names the version"
#endif

// Turns the batch's command line into a BatchConfiguration, or into the failure to report.
// readBatchArguments collects options, inputs and lists in one pass, then checks the form and the
// output folder, reads the lists, expands the inputs and keeps this run's shard. It creates
// nothing on disk: it notes a missing output folder in a variable that makeOutputDirectory acts on
// later, so that call has to come second. batchInformation looks for help and version without
// validating the rest, and so can answer a line that would be refused.
const char* const kBatchUsage =
    "usage: tovalen-vision-batch <output-dir> <input>... [--crop] [--format png|webp|jpeg] "
    "[--background COLOUR] [--mask] [--skip-existing] [--from FILE] [--shard K/N]";

namespace {

const char* const kHelp =
    "Cuts the foreground subject out of every input as tovalen-vision would, into\n"
    "<output-dir>, with one JSON line per picture on standard output.\n"
    "\n"
    "An input that is a folder is searched with its subfolders for pictures (.jpg .jpeg\n"
    ".png .webp .tif .tiff .gif .heic .heif .avif, in any case; hidden files and folders\n"
    "are passed over); their cut-outs keep their paths relative to it. The pictures named\n"
    "one by one (here or in lists) keep their paths relative to the folder they all lie\n"
    "in. A missing <output-dir> is made.\n"
    "\n"
    "Options (a value may also follow its option after '=': --format=webp):\n"
    "  --crop                  crop each result to the visible subject\n"
    "  --format png|webp|jpeg  the format of the cut-outs (default png; jpg is jpeg; any\n"
    "                          case; the files end in .png .webp .jpg)\n"
    "  --background COLOUR     lay each cut-out over this colour, opaque: #rgb, #rrggbb\n"
    "                          or a CSS colour name such as white (JPEG: white unless\n"
    "                          given)\n"
    "  --mask                  write the subject's alpha alone, as a grey PNG\n"
    "  --skip-existing         leave out the inputs whose cut-out is there, made from the\n"
    "                          same input with the same options; batches that share the\n"
    "                          output folder share out the rest\n"
    "  --from FILE             more inputs, one path per line, after those given here\n"
    "                          (- reads standard input)\n"
    "  --shard K/N             only the inputs at positions K-1, K-1+N, K-1+2N, ... of\n"
    "                          all of them (counted from 0), for N runs that share a job\n"
    "  -h, --help              print this and exit\n"
    "  --version               print the version and exit\n"
    "\n"
    "Exit status: 0 when every picture was cut out or left out, 1 when one failed or the\n"
    "command line was refused, 4 when the model is not installed, 5 when the batch\n"
    "stopped because its outputs could not be written (a full disk, a quota, a read-only\n"
    "file system). Stopped by SIGINT or SIGTERM, it ends by that signal. See\n"
    "tovalen-vision-batch(1).\n";

// Both passes over the arguments use this to step over values. A new option named here also needs
// its own branch in readBatchArguments, where the last branch reads whatever is left as --shard.
bool takesValue(const std::string& a) {
  return a == "--format" || a == "--background" || a == "--from" || a == "--shard";
}

bool isHelp(const std::string& a) { return a == "--help" || a == "-h"; }

// A whole number of decimal digits, no sign, no blank.
std::optional<std::size_t> parseCount(const std::string& text) {
  // Nine digits give at most 999999999, which fits a 32-bit size_t, so the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// The folder must be one this process can make files in; a missing one is made later.
std::optional<Failure> checkOutputDirectory(const std::string& dir, bool* missing) {
  struct stat st {};
  *missing = false;
  if (::stat(dir.c_str(), &st) != 0) {
    // An empty path gives ENOENT too, but no folder can be made from it, so it is reported as a
    // failure and not as missing.
    if (errno == ENOENT && !dir.empty()) {
      *missing = true;
      return std::nullopt;
    }
    return Failure{kStatusFailed, kWriteFailed + std::strerror(errno) + ": " + dir};
  }
  if (!S_ISDIR(st.st_mode))
    return Failure{kStatusFailed, kWriteFailed + std::strerror(ENOTDIR) + ": " + dir};
  // Making a file in a folder takes both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return Failure{kStatusFailed, kWriteFailed + std::strerror(errno) + ": " + dir};
  }
  return std::nullopt;
}

// Carries one fact from readBatchArguments to makeOutputDirectory. It is shared by the whole
// process, so it describes the configuration read last.
bool outputDirectoryMissing = false;

}  // namespace

// `form` changes only when the value is accepted; a refusal leaves it as it was.
std::optional<Failure> readFormValue(FormOption option, const std::string& spelled,
                                     const std::string& value, bool given,
                                     platform::ImageFileOptions* form) {
  // A refused bmp reads "--format needs png, webp or jpeg, not bmp"; the last part is dropped when
  // the value is missing or empty.
  const auto refused = [&](const std::string& wanted) {
    return Failure{kStatusFailed, spelled + " needs " + wanted +
                                      (given && !value.empty() ? ", not " + value : std::string())};
  };
  if (option == FormOption::Format) {
    const auto type = parseImageFormat(value);
    if (!type) return refused("png, webp or jpeg");
    form->type = *type;
    return std::nullopt;
  }
  const auto colour = parseColour(value);
  if (!colour) return refused("a colour: #rgb, #rrggbb or a name such as white");
  form->background = colour;
  return std::nullopt;
}

// Judges the finished form, so --mask and --format webp are refused together in either order,
// while --mask with --format png passes.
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

// The first match wins. In `out --from --help` the last word is the value of --from and is stepped
// over; `--format=webp` equals no option name, so nothing after it is skipped.
std::optional<std::string> batchInformation(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (isHelp(args[i])) return std::string(kBatchUsage) + "\n\n" + kHelp;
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
  // Only `ec` tells of a failure: the call returns false without an error when the folder is there
  // by now, for instance made by another batch in the meantime.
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
  // This name and the next refer into `*batch`, so options land there as they are read. After a
  // failure it may be half filled and must not be run.
  const std::string& outputDirectory = batch->outputDirectory;
  platform::ImageFileOptions& outputForm = batch->form;
  std::vector<std::string> named;
  std::vector<std::string> lists;
  // 1/1 is the whole job: every position is kept when --shard is absent.
  std::size_t shard = 1, shards = 1;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i];
    // --option=value is --option value, for the options that take one.
    std::optional<std::string> attached;
    // `rfind("--", 0) == 0` tests for a leading "--". An input such as a=b.jpg stays whole, and so
    // does --crop=1, which is then refused as unknown.
    if (const auto equals = a.find('=');
        a.rfind("--", 0) == 0 && equals != std::string::npos && takesValue(a.substr(0, equals))) {
      attached = a.substr(equals + 1);
      a.resize(equals);
    }
    if (a == "--crop") {
      batch->crop = true;
    } else if (a == "--mask") {
      outputForm.alphaOnly = true;
    } else if (a == "--skip-existing") {
      batch->skipExisting = true;
    } else if (takesValue(a)) {
      const bool given = attached || i + 1 < args.size();
      // The next argument is taken whatever it looks like, so `--format --crop` refuses "--crop"
      // as a format. The increment keeps the loop from reading the value again as an input.
      const std::string value = attached ? *attached : given ? args[++i] : std::string();
      const auto refused = [&](const std::string& wanted) {
        return Failure{
            kStatusFailed,
            a + " needs " + wanted + (given && !value.empty() ? ", not " + value : std::string())};
      };
      if (a == "--format" || a == "--background") {
        if (auto failure =
                readFormValue(a == "--format" ? FormOption::Format : FormOption::Background, a,
                              value, given, &outputForm)) {
          return failure;
        }
      } else if (a == "--from") {
        if (!given || value.empty()) return refused("a file of paths, one a line, or -");
        // Lists are only noted here and read after the loop, so their lines follow all the inputs
        // named on the command line, even those after --from.
        lists.push_back(value);
      } else {
        const auto slash = value.find('/');
        const auto k =
            slash == std::string::npos ? std::nullopt : parseCount(value.substr(0, slash));
        const auto n =
            slash == std::string::npos ? std::nullopt : parseCount(value.substr(slash + 1));
        // 2/4 passes; 0/4, 5/4 and a plain 2 are refused. K of at least 1 and at most N also rules
        // out N = 0, which would leave no step between positions.
        if (!k || !n || *k < 1 || *k > *n) return refused("K/N with 1 <= K <= N");
        shard = *k;
        shards = *n;
      }
    } else if (a.rfind("--", 0) == 0) {
      return Failure{kStatusFailed, kUnknownArgument + args[i]};
    } else {
      // A word with a single dash, such as -x, ends up here as an input.
      named.push_back(a);
    }
  }
  // A list counts as input before it is read; if it proves empty, the batch has no pictures and no
  // failure is returned.
  if (named.empty() && lists.empty()) return Failure{kStatusFailed, kBatchUsage};
  if (auto failure = checkForm(outputForm, "--")) return failure;
  bool missing = false;
  if (const auto failure = checkOutputDirectory(outputDirectory, &missing)) return failure;

  // Read after the checks above, so a bad form or output folder is refused without waiting for
  // standard input.
  for (const std::string& list : lists) {
    if (const auto failure = readInputList(list, &named)) return failure;
  }
  ExpandedInputs all;
  // A missing output folder cannot turn up in a search, so an empty skip folder is passed for it.
  expandInputs(named, outputDirectory, formatExtension(outputForm.type),
               missing ? std::string() : outputDirectory, &all);
  // Set once no failure can be returned any more, so a refused command line leaves it unchanged.
  outputDirectoryMissing = missing;

  // Every run of a shared job expands the same list; each keeps its own share of it.
  for (const std::size_t p : shardPositions(all.pictures.size(), shard, shards)) {
    // Entry p of the three lists belongs to one picture, so they are filled in step. With five
    // pictures, shard 2/2 takes positions 1 and 3. Conflicts were marked on the full list, so two
    // pictures for one cut-out fail even when they fall to different shards.
    batch->inputs.push_back(std::move(all.pictures[p]));
    batch->outputs.push_back(std::move(all.cutOuts[p]));
    batch->failures.push_back(std::move(all.failures[p]));
  }
  return std::nullopt;
}
