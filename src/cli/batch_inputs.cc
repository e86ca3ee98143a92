#include "cli/batch_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

std::string joined(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The pictures under `root`, as paths relative to it, in no particular order yet.
std::optional<Failure> search(const std::string& root, const std::string& rel,
                              const std::optional<std::pair<dev_t, ino_t>>& skip,
                              std::vector<std::string>* found) {
  const std::string dir = rel.empty() ? root : joined(root, rel);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Failure{kStatusFailed, kReadFolderFailed + ec.message() + ": " + dir};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    std::error_code typeError;
    // Symbolic links to files count as the files; links to folders are not followed (they
    // could lead round in a circle, or out of the folder given).
    if (!it->is_symlink(typeError) && it->is_directory(typeError)) {
      if (skip) {
        struct stat st {};
        if (::stat(joined(root, path).c_str(), &st) == 0 && st.st_dev == skip->first &&
            st.st_ino == skip->second) {
          continue;
        }
      }
      if (auto failure = search(root, path, skip, found)) return failure;
    } else if (hasPictureExtension(name) && it->is_regular_file(typeError)) {
      found->push_back(path);
    }
  }
  if (ec) return Failure{kStatusFailed, kReadFolderFailed + ec.message() + ": " + dir};
  return std::nullopt;
}

}  // namespace

bool hasPictureExtension(const std::string& name) {
  static const char* const kExtensions[] = {"jpg",  "jpeg", "png",  "webp", "tif",
                                            "tiff", "gif",  "heic", "heif", "avif"};
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string extension = lowered(name.substr(dot + 1));
  return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                     [&](const char* e) { return extension == e; });
}

std::string fileNameOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string cutOutName(const std::string& fileName, const std::string& extension) {
  std::string name = fileName;
  if (name.empty() || name == "." || name == ".." || name == "/") return {};
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name + extension;
}

std::optional<Failure> expandInputs(const std::vector<std::string>& named,
                                    const std::string& outputFolder, const std::string& extension,
                                    const std::string& skipFolder, ExpandedInputs* expanded) {
  std::optional<std::pair<dev_t, ino_t>> skip;
  struct stat out {};
  if (!skipFolder.empty() && ::stat(skipFolder.c_str(), &out) == 0) {
    skip = std::make_pair(out.st_dev, out.st_ino);
  }
  for (const std::string& input : named) {
    struct stat st {};
    if (::stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::vector<std::string> found;
      // The output folder is passed over inside a folder input, not when it is the input.
      const bool isOutput = skip && st.st_dev == skip->first && st.st_ino == skip->second;
      if (auto failure = search(input, "", isOutput ? std::nullopt : skip, &found)) {
        return failure;
      }
      std::sort(found.begin(), found.end());
      for (const std::string& rel : found) {
        expanded->pictures.push_back(joined(input, rel));
        const auto slash = rel.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
        expanded->cutOuts.push_back(
            joined(outputFolder, folder + cutOutName(fileNameOf(rel), extension)));
      }
      continue;
    }
    // A file, or a path that leads nowhere: its own line tells.
    const std::string name = cutOutName(fileNameOf(input), extension);
    expanded->pictures.push_back(input);
    expanded->cutOuts.push_back(name.empty() ? std::string() : joined(outputFolder, name));
  }
  return std::nullopt;
}

std::optional<Failure> readInputList(const std::string& file, std::vector<std::string>* lines) {
  const bool standardInput = file == "-";
  const int fd = standardInput ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const auto failed = [&](int error) {
    return Failure{kStatusFailed, kReadListFailed + std::strerror(error) + ": " +
                                      (standardInput ? "standard input" : file)};
  };
  if (fd < 0) return failed(errno);
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      if (!standardInput) ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!standardInput) ::close(fd);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    if (stop > start) lines->push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::size_t> shardPositions(std::size_t count, std::size_t k, std::size_t n) {
  std::vector<std::size_t> positions;
  if (n == 0 || k == 0 || k > n) return positions;
  for (std::size_t p = k - 1; p < count; p += n) positions.push_back(p);
  return positions;
}
