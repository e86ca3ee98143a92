#include "cli/batch_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <unordered_map>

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

// What a folder's search found: the pictures (paths relative to it) and the folders inside
// it that could not be read, each with its failure.
struct Found {
  std::string path;
  std::optional<Failure> failure;
};

// The pictures under `root`, as paths relative to it, in no particular order yet; a folder
// that cannot be read is found as itself, with its failure.
void search(const std::string& root, const std::string& rel,
            const std::optional<std::pair<dev_t, ino_t>>& skip, std::vector<Found>* found) {
  const std::string dir = rel.empty() ? root : joined(root, rel);
  const auto unreadable = [&](const std::error_code& ec) {
    found->push_back({rel, Failure{kStatusFailed, kReadFolderFailed + ec.message() + ": " + dir}});
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return unreadable(ec);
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
      search(root, path, skip, found);
    } else if (hasPictureExtension(name) && it->is_regular_file(typeError)) {
      found->push_back({path, std::nullopt});
    }
  }
  if (ec) unreadable(ec);
}

// A path made absolute (from the working folder) with `.` and `..` taken away as written.
fs::path absoluteNormal(const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) p = cwd / p;
  }
  return p.lexically_normal();
}

// The longest folder that every one of `paths` (absolute and normal) lies in.
fs::path commonFolder(const std::vector<fs::path>& paths) {
  if (paths.empty()) return {};
  fs::path common = paths.front().parent_path();
  for (const fs::path& p : paths) {
    const fs::path folder = p.parent_path();
    fs::path shared;
    auto a = common.begin();
    auto b = folder.begin();
    for (; a != common.end() && b != folder.end() && *a == *b; ++a, ++b) shared /= *a;
    common = shared;
  }
  return common;
}

// `path` relative to `folder` when it lies inside it, else its file name alone.
std::string nameBelow(const fs::path& path, const fs::path& folder) {
  if (!folder.empty()) {
    auto a = folder.begin();
    auto b = path.begin();
    for (; a != folder.end() && b != path.end() && *a == *b; ++a, ++b) {
    }
    if (a == folder.end()) {
      fs::path rest;
      for (; b != path.end(); ++b) rest /= *b;
      if (!rest.empty()) return rest.string();
    }
  }
  return path.filename().string();
}

// The cut-out of `rel` (a picture's path below some folder) in the output folder.
std::string cutOutOf(const std::string& outputFolder, const std::string& rel,
                     const std::string& extension) {
  const auto slash = rel.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash + 1);
  const std::string name = cutOutName(fileNameOf(rel), extension);
  return name.empty() ? std::string() : joined(outputFolder, folder + name);
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// The pictures that would write one cut-out fail, each with the names of all of them; so does
// a picture whose cut-out would be written over one of the pictures (the same file, by any
// path).
void markConflicts(ExpandedInputs* all) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> byName;
  byName.reserve(all->cutOuts.size());
  for (std::size_t i = 0; i < all->cutOuts.size(); ++i) {
    if (!all->cutOuts[i].empty() && !all->failures[i]) byName[all->cutOuts[i]].push_back(i);
  }
  for (const auto& [name, at] : byName) {
    if (at.size() < 2) continue;
    std::vector<std::string> pictures;
    for (const std::size_t i : at) pictures.push_back(all->pictures[i]);
    const std::string message = kWriteFailed + listed(pictures) +
                                (at.size() == 2 ? " would both" : " would all") +
                                " be written to " + std::string(name);
    for (const std::size_t i : at) all->failures[i] = Failure{kStatusFailed, message};
  }
  // Only a cut-out that is there already can be one of the pictures; the pictures are looked
  // at only when there are such.
  std::map<std::pair<dev_t, ino_t>, std::size_t> existing;
  for (std::size_t i = 0; i < all->cutOuts.size(); ++i) {
    struct stat st {};
    if (!all->failures[i] && !all->cutOuts[i].empty() &&
        ::stat(all->cutOuts[i].c_str(), &st) == 0) {
      existing.emplace(std::make_pair(st.st_dev, st.st_ino), i);
    }
  }
  if (existing.empty()) return;
  for (const std::string& picture : all->pictures) {
    struct stat st {};
    if (::stat(picture.c_str(), &st) != 0) continue;
    const auto at = existing.find(std::make_pair(st.st_dev, st.st_ino));
    if (at != existing.end()) {
      all->failures[at->second] = Failure{kStatusFailed, kWriteFailed + all->cutOuts[at->second] +
                                                             " would be written over " + picture};
    }
  }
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

void expandInputs(const std::vector<std::string>& named, const std::string& outputFolder,
                  const std::string& extension, const std::string& skipFolder,
                  ExpandedInputs* expanded) {
  std::optional<std::pair<dev_t, ino_t>> skip;
  struct stat out {};
  if (!skipFolder.empty() && ::stat(skipFolder.c_str(), &out) == 0) {
    skip = std::make_pair(out.st_dev, out.st_ino);
  }
  // The pictures named one by one, named once all are known.
  std::vector<std::size_t> one;
  std::vector<fs::path> paths;
  std::vector<fs::path> present;
  for (const std::string& input : named) {
    struct stat st {};
    const bool exists = ::stat(input.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      std::vector<Found> found;
      // The output folder is passed over inside a folder input, not when it is the input.
      const bool isOutput = skip && st.st_dev == skip->first && st.st_ino == skip->second;
      search(input, "", isOutput ? std::nullopt : skip, &found);
      std::sort(found.begin(), found.end(),
                [](const Found& a, const Found& b) { return a.path < b.path; });
      for (Found& f : found) {
        expanded->pictures.push_back(f.path.empty() ? input : joined(input, f.path));
        expanded->cutOuts.push_back(f.failure ? std::string()
                                              : cutOutOf(outputFolder, f.path, extension));
        expanded->failures.push_back(std::move(f.failure));
      }
      continue;
    }
    // A file, or a path that leads nowhere: its own line tells.
    one.push_back(expanded->pictures.size());
    paths.push_back(absoluteNormal(input));
    if (exists && !paths.back().filename().empty()) present.push_back(paths.back());
    expanded->pictures.push_back(input);
    expanded->cutOuts.emplace_back();
    expanded->failures.emplace_back();
  }
  const fs::path common = commonFolder(present);
  for (std::size_t i = 0; i < one.size(); ++i) {
    if (cutOutName(fileNameOf(expanded->pictures[one[i]]), extension).empty()) continue;
    expanded->cutOuts[one[i]] = cutOutOf(outputFolder, nameBelow(paths[i], common), extension);
  }
  markConflicts(expanded);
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
