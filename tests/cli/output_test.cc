// The tool's output is whole or untouched: where the run is killed in the middle of its write,
// where the write fails (a full file system, a file size limit), where the place takes no file
// and where a file there is not a PNG (a photo given as the output by mistake), whatever the
// output's path held before is left as it was and no other file appears; the statuses and
// messages are those the tool has always given for such places.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/launch.h"
#include "support/small_filesystem.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = TOOL_PATH;
const std::string kPhoto = SAMPLES_DIR "/chelsea.jpg";  // its cut-out is about 250 KB
const std::string kWrite = "couldn't write the result: ";
// An earlier cut-out to be replaced: a PNG, by its first bytes.
const std::string kEarlier = std::string("\x89PNG\r\n\x1a\n", 8) + "an earlier cut-out";

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file under `dir` (links as links) with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string p = e.path().string();
    if (e.is_symlink()) {
      files[p] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      files[p] = contents(p);
    } else {
      files[p] = "folder";
    }
  }
  return files;
}

support::Outcome cutOut(const std::string& output, support::Launch what = {}) {
  what.argv = {kTool, kPhoto, output};
  what.seconds = 300;
  return support::launch(what);
}

// The bytes of a good cut-out, to compare with.
std::string reference() {
  static const std::string bytes = [] {
    const support::TempDir dir;
    EXPECT_EQ(cutOut(dir.path("reference.png")).status, 0);
    return contents(dir.path("reference.png"));
  }();
  return bytes;
}

struct Place {
  const char* name;
  std::string output;  // "DIR" is the scratch folder
  std::string message;
};

TEST(Output, PlacesThatTakeNoFileKeepTheirMessagesAndEverythingElse) {
  const support::TempDir scratch;
  const std::string d = scratch.dir();
  fs::create_directory(d + "/folder.png");
  writeFile(d + "/file", "x");
  writeFile(d + "/locked.png", "keep");
  ::chmod((d + "/locked.png").c_str(), 0444);
  fs::create_symlink("nowhere/x.png", d + "/dangling.png");
  fs::create_directory(d + "/closed");
  ::chmod((d + "/closed").c_str(), 0555);
  const std::string longName = d + "/" + std::string(300, 'x') + ".png";
  const Place places[] = {
      {"a folder", d + "/folder.png", "Is a directory: " + d + "/folder.png"},
      {"a folder, with a slash", d + "/folder.png/", "Is a directory: " + d + "/folder.png/"},
      {"a name with a slash", d + "/new.png/", "Is a directory: " + d + "/new.png/"},
      {"in a missing folder", d + "/missing/out.png",
       "No such file or directory: " + d + "/missing/out.png"},
      {"under a file", d + "/file/out.png", "Not a directory: " + d + "/file/out.png"},
      {"a device", "/dev/full", "not a regular file: /dev/full"},
      {"a read-only file", d + "/locked.png", "Permission denied: " + d + "/locked.png"},
      {"in a read-only folder", d + "/closed/new.png",
       "Permission denied: " + d + "/closed/new.png"},
      {"a name too long", longName, "File name too long: " + longName},
      {"a link into a missing folder", d + "/dangling.png",
       "No such file or directory: " + d + "/dangling.png"},
  };
  const auto before = snapshot(d);
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    support::Launch what;
    what.permissionsApply = true;
    const support::Outcome r = cutOut(p.output, what);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kWrite + p.message + "\n");
    EXPECT_EQ(snapshot(d), before);
  }
  ::chmod((d + "/closed").c_str(), 0755);
}

TEST(Output, ReplacesWhatAnOpenWouldWriteAndNothingElse) {
  const support::TempDir scratch;
  const std::string d = scratch.dir();
  // Through a link: the file it leads to, the link itself stays.
  fs::create_directory(d + "/real");
  writeFile(d + "/real/target.png", kEarlier);
  fs::create_symlink("real/target.png", d + "/link.png");
  // An earlier cut-out that only its owner may read stays so.
  writeFile(d + "/private.png", kEarlier);
  ::chmod((d + "/private.png").c_str(), 0600);
  // A writable file in a folder that takes no new file is written where it is.
  fs::create_directory(d + "/closed");
  writeFile(d + "/closed/open.png", kEarlier);
  ::chmod((d + "/closed/open.png").c_str(), 0666);
  ::chmod((d + "/closed").c_str(), 0555);

  for (const std::string out : {"/link.png", "/private.png", "/closed/open.png", "/new.png"}) {
    SCOPED_TRACE(out);
    support::Launch what;
    what.permissionsApply = true;
    const support::Outcome r = cutOut(d + out, what);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"w\":451,\"h\":300,\"x\":0,\"y\":0}\n");
    EXPECT_EQ(r.err, "");
  }
  ::chmod((d + "/closed").c_str(), 0755);
  EXPECT_TRUE(fs::is_symlink(d + "/link.png"));
  EXPECT_TRUE(contents(d + "/real/target.png") == reference());
  EXPECT_TRUE(contents(d + "/private.png") == reference());
  EXPECT_EQ(fs::status(d + "/private.png").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(contents(d + "/closed/open.png") == reference());
  EXPECT_TRUE(contents(d + "/new.png") == reference());
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(d)) {
    names.insert(e.path().lexically_relative(d).string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"closed", "closed/open.png", "link.png", "new.png",
                                          "private.png", "real", "real/target.png"}));
}

TEST(Output, AFileThatIsNotAPngIsNeverReplaced) {
  const support::TempDir scratch;
  const std::string d = scratch.dir();
  const std::string photo = d + "/photo.jpg";
  fs::copy_file(kPhoto, photo);
  writeFile(d + "/notes.txt", "a text, not a picture\n");
  fs::copy_file(kPhoto, d + "/cut.png");  // a JPEG under a PNG's name
  fs::create_symlink("photo.jpg", d + "/link.png");
  writeFile(d + "/webp.png", std::string("RIFF\0\0\0\0WEBPVP8 ", 16));
  const auto before = snapshot(d);
  // The arguments swapped, the photo as its own output, and other files that are not PNGs.
  const std::vector<std::pair<std::string, std::string>> runs = {
      {d + "/cut.png", photo},    {photo, photo},
      {kPhoto, d + "/notes.txt"}, {kPhoto, d + "/cut.png"},
      {kPhoto, d + "/link.png"},  {kPhoto, d + "/webp.png"}};
  for (const auto& [in, out] : runs) {
    SCOPED_TRACE(in + " -> " + out);
    support::Launch what;
    what.argv = {kTool, in, out};
    what.seconds = 300;
    const support::Outcome r = support::launch(what);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kWrite + "not replacing a file that is not a PNG: " + out + "\n");
    EXPECT_EQ(snapshot(d), before);
  }
  // A PNG there is replaced, the input itself included (a cut-out cut out again), and so is
  // an empty file (as mktemp leaves one).
  const std::string again = d + "/again.png";
  const std::string empty = d + "/empty.png";
  ASSERT_EQ(cutOut(again).status, 0);
  writeFile(empty, "");
  for (const auto& [in, out] :
       std::vector<std::pair<std::string, std::string>>{{again, again}, {kPhoto, empty}}) {
    SCOPED_TRACE(in + " -> " + out);
    support::Launch what;
    what.argv = {kTool, in, out};
    what.seconds = 300;
    const support::Outcome r = support::launch(what);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contents(out).rfind("\x89PNG\r\n\x1a\n", 0), 0u);
  }
}

TEST(Output, AKillInTheMiddleOfTheWriteOrAFailedWriteLeavesTheEarlierFile) {
  for (const bool kills : {true, false}) {
    SCOPED_TRACE(kills ? "killed" : "failed");
    const support::TempDir scratch;
    const std::string out = scratch.path("out.png");
    writeFile(out, kEarlier);
    const auto before = snapshot(scratch.dir());
    // The write passes 64 KB a quarter of the way through: the kernel ends the tool there, or
    // the write fails as on a full disk.
    support::Launch what;
    what.fileSizeLimit = 64 << 10;
    what.fileSizeLimitKills = kills;
    const support::Outcome r = cutOut(out, what);
    if (kills) {
      EXPECT_EQ(r.signal, SIGXFSZ) << "status " << r.status << ": " << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, kWrite + "File too large: " + out + "\n");
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(scratch.dir()), before) << "the earlier file changed, or a part is left";
  }
}

TEST(Output, AFullFileSystemLeavesTheEarlierFile) {
  const support::TempDir scratch;
  const support::SmallFilesystem disk(scratch.dir(), 96 << 10);
  if (!disk.mounted()) GTEST_SKIP() << "no small file system to fill: " << disk.why();
  const std::string out = scratch.path("out.png");
  writeFile(out, kEarlier + std::string(40 << 10, 'e'));  // the new one does not fit beside it
  const auto before = snapshot(scratch.dir());
  const support::Outcome r = cutOut(out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kWrite + "No space left on device: " + out + "\n");
  EXPECT_EQ(snapshot(scratch.dir()), before);
}

}  // namespace
