/*
 * Reads the batch's command line into the configuration globals and refuses clashes before any
 * picture is decoded. Options and pictures may be mixed after the output folder, and outputs is
 * filled in step with inputs, so one index serves both. Once the folder is accepted, the first
 * pass refuses two cut-outs with one name, and the second refuses a cut-out that would land on a
 * picture.
 */
#include "cli/batch_arguments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "cli/run_configuration.h"

std::string outputDirectory;
std::vector<std::string> inputs;
std::vector<std::string> outputs;

const char* const kBatchUsage = "usage: tovalen-vision-batch <output-dir> <input>... [--crop]";

namespace {

namespace fs = std::filesystem;

const std::string kWrite = "couldn't write the result: ";

std::string joined(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The folder must be one this process can make files in.
std::optional<Failure> checkOutputDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Failure{1, kWrite + std::strerror(errno) + ": " + dir};
  if (!S_ISDIR(st.st_mode)) return Failure{1, kWrite + std::strerror(ENOTDIR) + ": " + dir};
  // Making a file in a folder takes both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return Failure{1, kWrite + std::strerror(errno) + ": " + dir};
  }
  return std::nullopt;
}

// Where a path leads, as far as it exists: two paths to one file compare equal.
std::string resolved(const std::string& path) {
  std::error_code ec;
  // weakly_canonical follows links in the part that exists and only normalises the rest, so a
  // cut-out not yet written can be compared too.
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::absolute(path).lexically_normal().string() : p.string();
}

}  // namespace

std::string cutOutName(const std::string& picture) {
  std::string path = picture;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return {};
  const auto dot = name.find_last_of('.');
  // a.tar.gz gives a.tar.png, while .hidden has its only dot in front and gives .hidden.png.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name + ".png";
}

std::optional<Failure> readBatchArguments(const std::vector<std::string>& args) {
  if (args.size() < 2) return Failure{1, kBatchUsage};
  outputDirectory = args[0];
  inputs.clear();
  outputs.clear();
  crop = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--crop") {
      crop = true;
    } else if (a.rfind("--", 0) == 0) {
      // A picture whose name starts with two dashes has to be given with a folder, as in
      // ./--a.jpg.
      return Failure{1, "unknown argument " + a};
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty()) return Failure{1, kBatchUsage};
  if (const auto failure = checkOutputDirectory(outputDirectory)) return failure;

  std::map<std::string, std::size_t> byName;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string name = cutOutName(inputs[i]);
    if (name.empty()) {
      return Failure{1, kWrite + "no file name to give the cut-out of " + inputs[i]};
    }
    // emplace keeps an earlier entry, so at->second is the first picture with this name: x/a.jpg
    // and y/a.tif both give a.png and clash.
    const auto [at, fresh] = byName.emplace(name, i);
    if (!fresh) {
      return Failure{1, kWrite + inputs[at->second] + " and " + inputs[i] +
                            " would both be written to " + joined(outputDirectory, name)};
    }
    outputs.push_back(joined(outputDirectory, name));
  }
  // A cut-out written over a picture: the same path once resolved, or the same file.
  std::map<std::string, std::size_t> byPath;
  // Hard links to one file have different resolved paths but share a device and inode pair.
  std::map<std::pair<dev_t, ino_t>, std::size_t> byFile;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    byPath.emplace(resolved(inputs[i]), i);
    struct stat st {};
    // A picture that cannot be examined is no error here; it just gets no entry by file.
    if (::stat(inputs[i].c_str(), &st) == 0)
      byFile.emplace(std::make_pair(st.st_dev, st.st_ino), i);
  }
  for (const std::string& out : outputs) {
    auto at = byPath.find(resolved(out));
    struct stat st {};
    if (at == byPath.end() && ::stat(out.c_str(), &st) == 0) {
      const auto file = byFile.find(std::make_pair(st.st_dev, st.st_ino));
      // Goes back through byPath, which holds the resolved path of every input, so that one
      // iterator serves both kinds of match.
      if (file != byFile.end()) at = byPath.find(resolved(inputs[file->second]));
    }
    if (at != byPath.end()) {
      return Failure{1, kWrite + out + " would be written over " + inputs[at->second]};
    }
  }
  return std::nullopt;
}
