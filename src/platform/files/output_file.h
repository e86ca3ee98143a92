// The output file: a result written whole under a name of its own, then moved into the place
// of the path it was asked for.
#pragma once

#include <string>

namespace platform::files {

// A file that takes the place of a path only once it is complete: it is written under a name
// of its own in the path's folder (an unnamed O_TMPFILE file where the file system has them,
// else a hidden temporary name) and moved into place by `commit`. A run that is killed, or a
// write that fails (a full disk), leaves whatever the path held before whole, and nothing
// half-written under its name.
//
// It takes the place of what a plain open(O_WRONLY | O_CREAT | O_TRUNC) would write: through
// a symbolic link, the file the link leads to; over an existing file, with that file's
// permissions. It refuses what such an open refuses, with the same reason: a folder, a file
// this process may not write, a missing or unwritable folder. Where the file may be written
// but not replaced (its folder is not writable, or sticky and someone else's), it is written
// in place as such an open would.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // a file never committed is discarded
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens the file that will take the place of `path`. False plus "REASON: path" when the
  // place cannot be written.
  bool open(const std::string& path, std::string* error);
  // The descriptor to write to, after a successful open.
  int descriptor() const { return fd_; }
  // Puts the written file in place. False plus "REASON: path" when it cannot be; whatever was
  // there before then stays.
  bool commit(std::string* error);

  // How the file is written. Unnamed is the one chosen where the file system has it; the
  // others are what the file system leaves.
  enum class Way { None, Unnamed, Named, InPlace };
  Way way() const { return way_; }
  // For tests of the fallback: opens as `open` does, but never as an unnamed file.
  bool openNamed(const std::string& path, std::string* error);

 private:
  bool openAs(const std::string& path, bool unnamedAllowed, std::string* error);
  void discard();

  int fd_ = -1;
  Way way_ = Way::None;
  std::string path_;       // as given, for messages
  std::string target_;     // the file that gets replaced (the end of any symbolic links)
  std::string temporary_;  // the hidden name, when written under one
  bool keepMode_ = false;  // an existing file's permissions to carry over
  unsigned mode_ = 0;
};

}  // namespace platform::files
