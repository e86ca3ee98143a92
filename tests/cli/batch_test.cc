// tovalen-vision-batch through the built program, beside the tool: the same cut-outs byte for
// byte (but for the record each keeps) and the same statuses and messages, one line per picture
// in order; folders searched and mirrored, lists named below their common folder, names that
// meet and folders that cannot be read costing only their own lines, shards, resumed runs and
// two batches sharing a folder; refusals before any work and the usual spellings of options,
// --help and --version, a missing model; an interrupted batch says so and leaves no partial or
// temporary file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "batch_helpers.h"
#include "cli/batch_inputs.h"
#include "cutout/batch_report.h"
#include "support/launch.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace batch_tests;

const std::string kUsage =
    "usage: tovalen-vision-batch <output-dir> <input>... [--crop] [--format png|webp|jpeg] "
    "[--background COLOUR] [--mask] [--skip-existing] [--from FILE] [--shard K/N]\n";
const std::string kClaims = ".tovalen-vision-claims";  // what --skip-existing leaves, empty

// Pictures of every kind a folder of photos holds, good and bad, named one by one (an empty
// folder among them, which holds no picture and so gives no line).
struct Inputs {
  support::TempDir dir;
  std::vector<std::string> paths;
  Inputs() {
    const std::string photo = contents(kSamples + "/chelsea.jpg");
    fs::copy_file(kSamples + "/chelsea.jpg", dir.path("cat.jpg"));
    fs::copy_file(kSamples + "/coffee.jpg", dir.path("cup.jpeg"));
    // Begins as a real JPEG and breaks off midway, so its type can be recognised although the
    // picture is incomplete.
    writeFile(dir.path("truncated.jpg"), photo.substr(0, photo.size() / 2));
    writeFile(dir.path("notes.txt"), "not a picture\n");
    fs::create_directory(dir.path("folder.jpg"));
    writeFile(dir.path("blank.png"), greyPng(96));
    // Two dots in the name: the cut-out must be person.photo.png, with just the last extension
    // replaced.
    fs::copy_file(kSamples + "/astronaut.jpg", dir.path("person.photo.jpg"));
    // Good and bad pictures alternate, so a failure in the middle must neither stop the batch nor
    // shift later lines. missing.jpg is deliberately never created.
    paths = {dir.path("cat.jpg"),   dir.path("truncated.jpg"),   dir.path("missing.jpg"),
             dir.path("cup.jpeg"),  dir.path("notes.txt"),       dir.path("folder.jpg"),
             dir.path("blank.png"), dir.path("person.photo.jpg")};
  }
};

TEST(Batch, SameCutOutsAndMessagesAsTheTool) {
  const Inputs in;
  for (const bool cropped : {false, true}) {
    SCOPED_TRACE(cropped ? "--crop" : "full frame");
    const std::vector<std::string> options =
        cropped ? std::vector<std::string>{"--crop"} : std::vector<std::string>{};
    const support::TempDir out, reference;
    std::vector<std::string> argv{kBatch, out.dir()};
    argv.insert(argv.end(), in.paths.begin(), in.paths.end());
    argv.insert(argv.end(), options.begin(), options.end());
    const support::Outcome r = run(argv);
    EXPECT_EQ(r.status, 1) << "some pictures cannot be cut out";
    EXPECT_EQ(r.err, "") << "standard error is not a terminal: nothing but refusals there";
    const std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), in.paths.size() - 1) << r.out;

    std::set<std::string> written;
    std::size_t line = 0;
    for (const std::string& input : in.paths) {
      if (fs::is_directory(input)) continue;
      const std::string name = fs::path(input).stem().string() + ".png";
      const std::string mine = out.path(name);
      const std::string theirs = reference.path(name);
      // The tool's line, with the batch's output path in it.
      std::string want = toolLine(input, theirs, options);
      for (auto at = want.find(theirs); at != std::string::npos; at = want.find(theirs)) {
        want.replace(at, theirs.size(), mine);
      }
      EXPECT_EQ(got[line++] + "\n", want) << input;
      if (fs::exists(theirs)) {
        written.insert(name);
        EXPECT_TRUE(withoutText(contents(mine)) == contents(theirs))
            << name << " differs from the tool's";
        EXPECT_NE(pngRecord(contents(mine)), "") << name << " keeps no record";
      }
    }
    EXPECT_EQ(written, (std::set<std::string>{"cat.png", "cup.png", "person.photo.png"}));
    EXPECT_EQ(namesIn(out.dir()), written) << "no temporary or partial file is left";
  }
}

TEST(Batch, AllGoodIsStatusZero) {
  const support::TempDir out;
  const support::Outcome r =
      run({kBatch, out.dir(), kSamples + "/chelsea.jpg", kSamples + "/coffee.jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out).size(), 2u);
  EXPECT_EQ(namesIn(out.dir()), (std::set<std::string>{"chelsea.png", "coffee.png"}));
}

// A placeholder is replaced when it is the entire argument; paths built from scratch are written
// out in full.
struct Refusal {
  const char* name;
  std::vector<std::string> args;  // after the program; "OUT" is the output folder, "IN" a photo
  std::string err;                // exact, "OUT" and "IN" replaced
};

TEST(Batch, RefusedBeforeAnyWork) {
  const support::TempDir scratch;
  const std::string photo = scratch.path("cat.jpg");
  fs::copy_file(kSamples + "/chelsea.jpg", photo);
  fs::create_directory(scratch.path("out"));
  fs::create_directory(scratch.path("other"));
  const std::string missing = scratch.path("made/not");
  const std::string write = "couldn't write the result: ";
  const std::string kColours = "a colour: #rgb, #rrggbb or a name such as white";
  const Refusal cases[] = {
      {"no arguments", {}, kUsage},
      {"only the folder", {"OUT"}, kUsage},
      {"only an option after the folder", {"OUT", "--crop"}, kUsage},
      {"an unknown option", {"OUT", "IN", "--point"}, "unknown argument --point\n"},
      {"an option in another form", {"OUT", "IN", "--crop=1"}, "unknown argument --crop=1\n"},
      {"an option's name in capitals", {"OUT", "IN", "--Mask"}, "unknown argument --Mask\n"},
      {"a format it does not write",
       {"OUT", "IN", "--format", "tiff"},
       "--format needs png, webp or jpeg, not tiff\n"},
      {"a format given after =",
       {"OUT", "IN", "--format=gif"},
       "--format needs png, webp or jpeg, not gif\n"},
      {"no format", {"OUT", "IN", "--format"}, "--format needs png, webp or jpeg\n"},
      {"a name that is no colour",
       {"OUT", "IN", "--background", "ivory-ish"},
       "--background needs " + kColours + ", not ivory-ish\n"},
      {"a colour of four digits",
       {"OUT", "IN", "--background", "#ffff"},
       "--background needs " + kColours + ", not #ffff\n"},
      {"a colour of other digits",
       {"OUT", "IN", "--background", "#12345g"},
       "--background needs " + kColours + ", not #12345g\n"},
      {"a colour without its mark",
       {"OUT", "IN", "--background", "ffffff"},
       "--background needs " + kColours + ", not ffffff\n"},
      {"an empty colour after =",
       {"OUT", "IN", "--background="},
       "--background needs " + kColours + "\n"},
      {"an empty format", {"OUT", "IN", "--format", ""}, "--format needs png, webp or jpeg\n"},
      {"no colour", {"OUT", "IN", "--background"}, "--background needs " + kColours + "\n"},
      {"shard 0", {"OUT", "IN", "--shard", "0/3"}, "--shard needs K/N with 1 <= K <= N, not 0/3\n"},
      {"shard 0 after =",
       {"OUT", "IN", "--shard=0/3"},
       "--shard needs K/N with 1 <= K <= N, not 0/3\n"},
      {"a flag given a value", {"OUT", "IN", "--mask=yes"}, "unknown argument --mask=yes\n"},
      {"an option's short form that does not exist",
       {"OUT", "IN", "--c"},
       "unknown argument --c\n"},
      {"shard beyond the count",
       {"OUT", "IN", "--shard", "4/3"},
       "--shard needs K/N with 1 <= K <= N, not 4/3\n"},
      {"shards of none",
       {"OUT", "IN", "--shard", "1/0"},
       "--shard needs K/N with 1 <= K <= N, not 1/0\n"},
      {"a negative count",
       {"OUT", "IN", "--shard", "1/-3"},
       "--shard needs K/N with 1 <= K <= N, not 1/-3\n"},
      {"a shard with a blank",
       {"OUT", "IN", "--shard", "1/ 3"},
       "--shard needs K/N with 1 <= K <= N, not 1/ 3\n"},
      {"a shard with more after it",
       {"OUT", "IN", "--shard", "1/3x"},
       "--shard needs K/N with 1 <= K <= N, not 1/3x\n"},
      {"a shard as one number",
       {"OUT", "IN", "--shard", "2"},
       "--shard needs K/N with 1 <= K <= N, not 2\n"},
      {"no shard", {"OUT", "IN", "--shard"}, "--shard needs K/N with 1 <= K <= N\n"},
      {"no list", {"OUT", "IN", "--from"}, "--from needs a file of paths, one a line, or -\n"},
      {"a list that is not there",
       {"OUT", "--from", scratch.path("nowhere.txt")},
       "couldn't read the list: No such file or directory: " + scratch.path("nowhere.txt") + "\n"},
      {"a folder as the list",
       {"OUT", "--from", scratch.path("other")},
       "couldn't read the list: Is a directory: " + scratch.path("other") + "\n"},
      {"the mask in another format",
       {"OUT", "IN", "--mask", "--format", "webp"},
       "--mask writes PNG: it takes no other --format\n"},
      {"the mask over a colour",
       {"OUT", "IN", "--background", "#000000", "--mask"},
       "--mask writes the alpha alone: it takes no --background\n"},
      {"a folder under a file",
       {photo + "/out", "IN"},
       write + "Not a directory: " + photo + "/out\n"},
      {"a file as the folder", {photo, "IN"}, write + "Not a directory: " + photo + "\n"},
      // Nothing is made for a batch that is refused.
      {"a missing output folder and a bad option",
       {missing, "IN", "--shard", "2/1"},
       "--shard needs K/N with 1 <= K <= N, not 2/1\n"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{kBatch};
    for (std::string a : c.args) {
      if (a == "OUT") a = scratch.path("out");
      if (a == "IN") a = photo;
      argv.push_back(a);
    }
    const support::Outcome r = run(argv, support::Launch{.seconds = 60});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fs::is_empty(scratch.path("out")));
    EXPECT_FALSE(fs::exists(scratch.path("made")));
  }
}

TEST(Batch, HelpAndVersionGoToStandardOutput) {
  const support::TempDir scratch;
  const std::string out = scratch.path("not-made");
  const std::string photo = kSamples + "/chelsea.jpg";
  const std::string version = std::string("tovalen-vision-batch ") + PROJECT_VERSION + "\n";
  const struct {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{out, "--help"}, true},
      {{out, photo, "-h"}, true},
      {{out, photo, "--crop", "--help", "--format", "tiff"}, true},  // before what is wrong
      {{out, photo, "--format", "tiff", "--help"}, true},            // after it too
      {{"--version"}, false},
      {{out, photo, "--version"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kBatch};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    const support::Outcome r = run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (c.help) {
      EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
      for (const char* option :
           {"--crop", "--format png|webp|jpeg", "--background COLOUR", "--mask", "--skip-existing",
            "--from FILE", "--shard K/N", "-h, --help", "--version"}) {
        EXPECT_NE(r.out.find(std::string("\n  ") + option), std::string::npos)
            << option << " is not described";
      }
    } else {
      EXPECT_EQ(r.out, version);
    }
    EXPECT_FALSE(fs::exists(out));
  }
  // As the value of an option it is that value: here the name of a list.
  const support::Outcome r = run({kBatch, out, "--from", "--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "couldn't read the list: No such file or directory: --help\n");
}

// A folder of photos as cameras and people leave them.
struct PhotoTree {
  support::TempDir dir;
  std::string root;
  PhotoTree() : root(dir.path("photos")) {
    const std::string cat = kSamples + "/chelsea.jpg";
    const std::string cup = kSamples + "/coffee.jpg";
    fs::create_directories(root + "/a");
    fs::create_directories(root + "/b/deeper");
    fs::create_directories(root + "/.cache");
    fs::copy_file(cat, root + "/a/IMG_0001.jpg");
    fs::copy_file(cup, root + "/b/IMG_0001.JPG");  // the same name in another folder
    fs::copy_file(cat, root + "/b/deeper/cat.Jpeg");
    fs::copy_file(cat, root + "/.hidden.jpg");
    fs::copy_file(cat, root + "/.cache/thumb.jpg");
    writeFile(root + "/notes.txt", "not a picture\n");
    writeFile(root + "/a/IMG_0001.jpg.txt", "a caption\n");
    writeFile(root + "/broken.png", "a picture's name, not its bytes\n");
    fs::create_symlink("a/IMG_0001.jpg", root + "/linked.jpg");  // a link to a picture counts
    fs::create_symlink(".", root + "/loop");                     // a link to a folder does not
  }
};

TEST(Batch, FoldersAreSearchedAndTheirPathsMirrored) {
  const PhotoTree tree;
  const std::string& root = tree.root;
  // The output folder inside the one searched: its cut-outs are not taken as photos.
  const std::string out = root + "/cut";
  fs::create_directories(out + "/old");
  fs::copy_file(kSamples + "/coffee.jpg", out + "/old/earlier.jpg");
  const support::Outcome r = run({kBatch, out, root});
  EXPECT_EQ(r.status, 1) << r.err;  // broken.png
  EXPECT_EQ(r.err, "");
  // In the byte order of the paths inside the folder.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a/IMG_0001.jpg", "a/IMG_0001.png"},
      {"b/IMG_0001.JPG", "b/IMG_0001.png"},
      {"b/deeper/cat.Jpeg", "b/deeper/cat.png"},
      {"broken.png", ""},
      {"linked.jpg", "linked.png"},
  };
  const std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), expected.size()) << r.out;
  const support::TempDir reference;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [input, output] = expected[i];
    SCOPED_TRACE(input);
    const std::string theirs = reference.path("x.png");
    std::string want = toolLine(root + "/" + input, theirs, {});
    if (output.empty()) {
      EXPECT_EQ(got[i] + "\n", want);
      continue;
    }
    want.replace(want.find(theirs), theirs.size(), out + "/" + output);
    EXPECT_EQ(got[i] + "\n", want);
    EXPECT_TRUE(withoutText(contents(out + "/" + output)) == contents(theirs))
        << "not the tool's cut-out";
  }
  EXPECT_EQ(namesIn(out, true),
            (std::set<std::string>{"a", "a/IMG_0001.png", "b", "b/IMG_0001.png", "b/deeper",
                                   "b/deeper/cat.png", "linked.png", "old", "old/earlier.jpg"}));
}

TEST(Batch, ListsAreNamedBelowTheirCommonFolderAndNoTextSteersACutOut) {
  const PhotoTree tree;
  const support::TempDir& scratch = tree.dir;
  fs::create_directories(scratch.path("photos/c"));
  fs::copy_file(kSamples + "/astronaut.jpg", scratch.path("photos/c/person.jpg"));
  fs::copy_file(kSamples + "/coffee.jpg", scratch.path("coffee.jpg"));
  const std::string up = "../" + fs::path(scratch.dir()).filename().string();
  const std::string roundabout = up + "/../../../../../../../../../tmp/../" +
                                 scratch.dir().substr(1) + "/photos/b/deeper/../deeper/cat.Jpeg";
  // Relative to the batch's working folder (the scratch folder); one a line, a carriage return
  // before the line feed, empty lines; two IMG_0001 of two folders, as a find lists them.
  const std::string list =
      "photos/a/IMG_0001.jpg\n"
      "\n"
      "photos/b/IMG_0001.JPG\n"
      "nowhere.jpg\r\n" +
      roundabout +
      "\n"
      "photos/c\n"
      "nowhere/..";
  writeFile(scratch.path("list.txt"), list);
  // A missing output folder is made with its parents.
  const std::string out = "out/made/here";
  const std::vector<std::string> inputs = {scratch.path("coffee.jpg"),
                                           "photos/a/IMG_0001.jpg",
                                           "photos/b/IMG_0001.JPG",
                                           "nowhere.jpg",
                                           roundabout,
                                           "photos/c/person.jpg",
                                           "nowhere/.."};
  // The pictures named one by one all lie in the scratch folder: their paths below it, a
  // folder's pictures below that folder.
  const std::vector<std::string> outputs = {"coffee.png",
                                            "photos/a/IMG_0001.png",
                                            "photos/b/IMG_0001.png",
                                            "",
                                            "photos/b/deeper/cat.png",
                                            "person.png",
                                            ""};
  for (const bool fromStandardInput : {false, true}) {
    SCOPED_TRACE(fromStandardInput ? "--from -" : "--from list.txt");
    fs::remove_all(scratch.path("out"));
    support::Launch what{.seconds = 600};
    what.cwd = scratch.dir();
    if (fromStandardInput) what.standardInput = scratch.path("list.txt");
    // The command line's inputs come first.
    const support::Outcome r = run(
        {kBatch, out, scratch.path("coffee.jpg"), "--from", fromStandardInput ? "-" : "list.txt"},
        what);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), inputs.size()) << r.out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(inputs[i]);
      EXPECT_EQ(got[i].rfind("{\"input\":" + jsonString(inputs[i]) + ",", 0), 0u) << got[i];
      if (outputs[i].empty()) {
        // A path that leads nowhere costs its own line.
        EXPECT_NE(got[i].find("\"status\":1,\"error\":\"couldn't read the image: "),
                  std::string::npos)
            << got[i];
      } else {
        EXPECT_NE(got[i].find("\"output\":" + jsonString(out + "/" + outputs[i]) + ",\"w\":"),
                  std::string::npos)
            << got[i];
      }
    }
    // Nothing was written anywhere but in the output folder.
    EXPECT_EQ(namesIn(scratch.path("out"), true),
              (std::set<std::string>{
                  "made", "made/here", "made/here/coffee.png", "made/here/person.png",
                  "made/here/photos", "made/here/photos/a", "made/here/photos/a/IMG_0001.png",
                  "made/here/photos/b", "made/here/photos/b/IMG_0001.png",
                  "made/here/photos/b/deeper", "made/here/photos/b/deeper/cat.png"}));
  }
  // One picture, or pictures of one folder, are named by their file names, as before.
  const support::TempDir alone;
  const support::Outcome one =
      run({kBatch, alone.dir(), kSamples + "/chelsea.jpg", kSamples + "/coffee.jpg"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(namesIn(alone.dir()), (std::set<std::string>{"chelsea.png", "coffee.png"}));
}

// Inputs that no batch could do as asked fail with their own lines, and the rest is done: two
// pictures for one cut-out (each of them), a cut-out that would be written over a picture, a
// folder that cannot be read.
TEST(Batch, NamesThatMeetAndFoldersThatCannotBeReadCostOnlyTheirOwnLines) {
  const support::TempDir scratch;
  const std::string cat = kSamples + "/chelsea.jpg";
  fs::create_directories(scratch.path("photos/locked"));
  fs::create_directories(scratch.path("photos/open"));
  fs::copy_file(cat, scratch.path("photos/a.jpg"));
  writeFile(scratch.path("photos/a.png"), greyPng(64));  // the same cut-out as a.jpg's
  fs::copy_file(cat, scratch.path("photos/locked/x.jpg"));
  fs::copy_file(cat, scratch.path("photos/open/b.jpg"));
  ::chmod(scratch.path("photos/locked").c_str(), 0);
  fs::create_directories(scratch.path("other"));
  writeFile(scratch.path("other/b.png"), greyPng(64));
  const std::string out = scratch.path("out");
  support::Launch what{.seconds = 600};
  what.permissionsApply = true;  // the locked folder locks out root too
  const support::Outcome r = run({kBatch, out, scratch.path("photos")}, what);
  ::chmod(scratch.path("photos/locked").c_str(), 0755);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string write = "couldn't write the result: ";
  const std::string both = write + scratch.path("photos/a.jpg") + " and " +
                           scratch.path("photos/a.png") + " would both be written to " + out +
                           "/a.png";
  const std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), 4u) << r.out;
  EXPECT_EQ(got[0] + "\n", batchFailureLine(scratch.path("photos/a.jpg"), 1, both));
  EXPECT_EQ(got[1] + "\n", batchFailureLine(scratch.path("photos/a.png"), 1, both));
  EXPECT_EQ(got[2] + "\n", batchFailureLine(scratch.path("photos/locked"), 1,
                                            "couldn't read the folder: Permission denied: " +
                                                scratch.path("photos/locked")));
  EXPECT_NE(got[3].find("\"output\":" + jsonString(out + "/open/b.png") + ",\"w\":"),
            std::string::npos)
      << got[3];
  EXPECT_EQ(namesIn(out, true), (std::set<std::string>{"open", "open/b.png"}));

  // Written over a picture: the output folder is the pictures' own folder.
  const support::Outcome over = run({kBatch, scratch.path("other"), scratch.path("other/b.png")});
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out,
            batchFailureLine(scratch.path("other/b.png"), 1,
                             write + scratch.path("other") + "/b.png would be written over " +
                                 scratch.path("other/b.png")));
  EXPECT_EQ(contents(scratch.path("other/b.png")), greyPng(64));
}

TEST(Batch, ShardsCoverTheWholeListOnce) {
  // Positions, counted from 0, that leave K - 1 after division by N.
  EXPECT_EQ(shardPositions(7, 1, 3), (std::vector<std::size_t>{0, 3, 6}));
  EXPECT_EQ(shardPositions(7, 3, 3), (std::vector<std::size_t>{2, 5}));
  EXPECT_EQ(shardPositions(2, 3, 3), (std::vector<std::size_t>{}));
  EXPECT_EQ(shardPositions(4, 1, 1), (std::vector<std::size_t>{0, 1, 2, 3}));

  // Through the program, on inputs that fail at once (no network run): a folder counts as
  // the pictures it holds, in the list expanded as a whole.
  const support::TempDir scratch;
  fs::create_directories(scratch.path("folder/inner"));
  std::vector<std::string> all;
  std::string list;
  for (int i = 0; i < 4; ++i) {
    const std::string name = scratch.path("gone-" + std::to_string(i) + ".jpg");
    list += name + "\n";
    all.push_back(name);
  }
  for (const char* name : {"folder/a.jpg", "folder/b.png", "folder/inner/c.tif"}) {
    writeFile(scratch.path(name), "no picture\n");
  }
  list += scratch.path("folder") + "\n";
  for (const char* name : {"folder/a.jpg", "folder/b.png", "folder/inner/c.tif"}) {
    all.push_back(scratch.path(name));
  }
  for (int i = 4; i < 7; ++i) {
    const std::string name = scratch.path("gone-" + std::to_string(i) + ".jpg");
    list += name + "\n";
    all.push_back(name);
  }
  writeFile(scratch.path("list.txt"), list);
  for (const std::size_t n : {1u, 2u, 3u, 10u, 11u}) {
    std::vector<std::string> covered;
    for (std::size_t k = 1; k <= n; ++k) {
      SCOPED_TRACE(std::to_string(k) + "/" + std::to_string(n));
      const support::Outcome r =
          run({kBatch, scratch.path("out"), "--from", scratch.path("list.txt"), "--shard",
               std::to_string(k) + "/" + std::to_string(n)});
      const std::vector<std::string> got = lines(r.out);
      EXPECT_EQ(r.status, got.empty() ? 0 : 1) << r.err;
      std::size_t at = k - 1;
      for (const std::string& line : got) {
        ASSERT_LT(at, all.size()) << line;
        EXPECT_EQ(line.rfind("{\"input\":" + jsonString(all[at]) + ",", 0), 0u) << line;
        covered.push_back(all[at]);
        at += n;
      }
      EXPECT_GE(at, all.size()) << "a shard stopped short";
    }
    std::sort(covered.begin(), covered.end());
    std::vector<std::string> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(covered, sorted) << n << " shards do not cover the list exactly once";
  }
}

// A file's identity and last change: a file rewritten (even with the same bytes) differs.
std::pair<ino_t, std::int64_t> stamp(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_ino,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

TEST(Batch, AResumedRunRewritesNothingDoneAndFinishesTheRest) {
  const support::TempDir scratch;
  std::vector<std::string> photos;
  for (const char* name : {"chelsea", "coffee", "astronaut"}) {
    photos.push_back(scratch.path(std::string(name) + ".jpg"));
    fs::copy_file(kSamples + "/" + name + ".jpg", photos.back());
  }
  const std::string out = scratch.path("out");
  std::vector<std::string> argv{kBatch, out};
  argv.insert(argv.end(), photos.begin(), photos.end());
  argv.push_back("--crop");
  const support::Outcome first = run(argv);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::vector<std::string> done = lines(first.out);
  ASSERT_EQ(done.size(), 3u);
  // Each keeps how it was made: its input's size and last change, and the options.
  struct stat st {};
  ASSERT_EQ(::stat(photos[1].c_str(), &st), 0);
  const std::string record = pngRecord(contents(out + "/coffee.png"));
  EXPECT_EQ(record.rfind("input of " + std::to_string(st.st_size) + " bytes changed at ", 0), 0u)
      << record;
  EXPECT_EQ(record.substr(record.find(';')), "; --format png --crop");
  std::map<std::string, std::string> bytes;
  std::map<std::string, std::pair<ino_t, std::int64_t>> stamps;
  for (const char* name : {"chelsea.png", "coffee.png", "astronaut.png"}) {
    bytes[name] = contents(out + "/" + name);
    stamps[name] = stamp(out + "/" + name);
  }
  // As after a stop in the middle: one cut-out is missing.
  fs::remove(out + "/coffee.png");
  argv.push_back("--skip-existing");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a rewrite would show
  const support::Outcome resumed = run(argv);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "");
  EXPECT_EQ(resumed.out, batchSkippedLine(photos[0], out + "/chelsea.png") + done[1] + "\n" +
                             batchSkippedLine(photos[2], out + "/astronaut.png"));
  EXPECT_TRUE(contents(out + "/coffee.png") == bytes["coffee.png"]);
  for (const char* name : {"chelsea.png", "astronaut.png"}) {
    EXPECT_EQ(stamp(out + "/" + name), stamps[name]) << name << " was written again";
  }
  // Once all are there, a rerun does nothing at all.
  const auto coffee = stamp(out + "/coffee.png");
  const support::Outcome again = run(argv);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(lines(again.out).size(), 3u);
  EXPECT_EQ(again.out.find("\"w\":"), std::string::npos) << again.out;
  EXPECT_EQ(stamp(out + "/coffee.png"), coffee);
  EXPECT_EQ(namesIn(out),
            (std::set<std::string>{"astronaut.png", "chelsea.png", "coffee.png", kClaims}));

  // Only what was made from the same input with the same options is left out: a photo
  // replaced under its name, a cut-out the tool made (which keeps no record) and every one of
  // them with other options are done again.
  fs::copy_file(kSamples + "/coffee.jpg", photos[2], fs::copy_options::overwrite_existing);
  ASSERT_EQ(run({kTool, photos[0], out + "/chelsea.png", "--crop"}).status, 0);
  const support::Outcome changed = run(argv);
  const std::vector<std::string> redone = lines(changed.out);
  ASSERT_EQ(redone.size(), 3u) << changed.out;
  EXPECT_NE(redone[0].find("\"w\":"), std::string::npos) << "the tool's cut-out is left";
  EXPECT_NE(redone[1].find("\"skipped\":true"), std::string::npos) << redone[1];
  EXPECT_NE(redone[2].find("\"w\":"), std::string::npos) << "a replaced photo is left";
  argv.erase(std::find(argv.begin(), argv.end(), "--crop"));
  const support::Outcome uncropped = run(argv);
  EXPECT_EQ(uncropped.out.find("\"skipped\""), std::string::npos) << uncropped.out;
  EXPECT_EQ(lines(uncropped.out).size(), 3u);
}

// Two batches started at once on the same photos with --skip-existing share them out: each
// photo is cut out by one of them and left out by the other, and no claim is left behind.
TEST(Batch, TwoBatchesSharingAFolderShareThePhotosOut) {
  const support::TempDir scratch;
  std::vector<std::string> argv{kBatch, scratch.path("out")};
  constexpr int kPhotos = 8;
  for (int i = 0; i < kPhotos; ++i) {
    const std::string copy = scratch.path("photo-" + std::to_string(i) + ".jpg");
    fs::copy_file(kSamples + (i % 2 ? "/coffee.jpg" : "/chelsea.jpg"), copy);
    argv.push_back(copy);
  }
  argv.push_back("--skip-existing");
  std::vector<support::Outcome> outcomes(2);
  {
    std::vector<std::thread> both;
    for (support::Outcome& o : outcomes) {
      both.emplace_back([&o, &argv] { o = run(argv); });
    }
    for (std::thread& t : both) t.join();
  }
  std::map<std::string, int> cutOut, leftOut;
  for (const support::Outcome& o : outcomes) {
    EXPECT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> got = lines(o.out);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kPhotos)) << o.out;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string input = argv[2 + i];
      EXPECT_EQ(got[i].rfind("{\"input\":" + jsonString(input) + ",", 0), 0u) << got[i];
      ++(got[i].find("\"w\":") != std::string::npos ? cutOut : leftOut)[input];
    }
  }
  for (int i = 0; i < kPhotos; ++i) {
    const std::string input = argv[2 + static_cast<std::size_t>(i)];
    EXPECT_EQ(cutOut[input], 1) << input << " was not cut out exactly once";
    EXPECT_EQ(leftOut[input], 1) << input;
  }
}

TEST(Batch, FileNamesOfAnyBytesGiveValidJson) {
  // Through the program: a picture whose name holds a quote, a line feed and a byte that is
  // not UTF-8.
  const support::TempDir scratch, out;
  const std::string odd = scratch.path("odd \"name\"\n\xff.jpg");
  fs::copy_file(kSamples + "/chelsea.jpg", odd);
  const support::Outcome r = run({kBatch, out.dir(), odd});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string quoted = jsonString(odd);
  EXPECT_EQ(r.out.rfind("{\"input\":" + quoted + ",\"output\":", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  EXPECT_TRUE(fs::exists(out.path("odd \"name\"\n\xff.png")));
}

TEST(Batch, StopsCleanlyOnASignal) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    const support::TempDir scratch, out;
    std::vector<std::string> argv{kBatch, out.dir()};
    for (int i = 0; i < 40; ++i) {
      const std::string copy = scratch.path("photo-" + std::to_string(i) + ".jpg");
      fs::copy_file(kSamples + (i % 2 ? "/coffee.jpg" : "/chelsea.jpg"), copy);
      argv.push_back(copy);
    }
    // The batch's standard output in a file, read while it runs.
    const std::string report = scratch.path("report");
    const std::string said = scratch.path("said");
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || err < 0 || ::dup2(fd, 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Signalled once the first cut-out is reported, so that some are done and some are not.
    const auto start = std::chrono::steady_clock::now();
    while (contents(report).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() - start < std::chrono::minutes(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
        << "the batch ends by the signal that stopped it, not with wait status " << status;

    const std::vector<std::string> got = lines(contents(report));
    EXPECT_GE(got.size(), 1u);
    EXPECT_LT(got.size(), 40u) << "stopped before the end";
    EXPECT_EQ(contents(said),
              "interrupted: " + std::to_string(40 - got.size()) + " of 40 photos left\n");
    std::set<std::string> reported;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string name = "photo-" + std::to_string(i) + ".png";
      EXPECT_NE(got[i].find("\"output\":" + jsonString(out.path(name))), std::string::npos)
          << got[i];
      reported.insert(name);
      // Whole: the tool's own cut-out of the same picture.
      const support::TempDir mine;
      toolLine(scratch.path("photo-" + std::to_string(i) + ".jpg"), mine.path(name), {});
      EXPECT_TRUE(withoutText(contents(out.path(name))) == contents(mine.path(name))) << name;
    }
    EXPECT_EQ(namesIn(out.dir()), reported) << "a cut-out without its line, or a temporary file";
  }
}

// The usual spellings of the options' values and of the options themselves, through the
// program: each run cuts one photo out in the form asked for.
TEST(Batch, UsualSpellingsOfOptionsAreTaken) {
  const support::TempDir scratch;
  const std::string photo = kSamples + "/coffee.jpg";
  const struct {
    std::vector<std::string> options;
    const char* file;  // the cut-out's name, which shows its format
  } cases[] = {
      {{"--format", "jpg"}, "coffee.jpg"},
      {{"--format", "PNG"}, "coffee.png"},
      {{"--format=WebP"}, "coffee.webp"},
      {{"--format=jpeg", "--background=#fff"}, "coffee.jpg"},
      {{"--background", "SteelBlue", "--crop"}, "coffee.png"},
      {{"--background=#3366FF"}, "coffee.png"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kBatch, scratch.path("out"), photo};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(argv.back());
    fs::remove_all(scratch.path("out"));
    const support::Outcome r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"output\":" + jsonString(scratch.path("out/") + c.file)),
              std::string::npos)
        << r.out;
    EXPECT_EQ(namesIn(scratch.path("out")), std::set<std::string>{c.file});
  }
}

// A batch built with its models' place leading nowhere: status 4, naming the missing file and
// what installs it.
TEST(Batch, AMissingModelIsNamedWithWhatInstallsIt) {
  const support::TempDir out;
  for (const auto& [program, file, script] :
       {std::tuple<std::string, std::string, std::string>{
            BATCH_WITHOUT_MODEL_PATH, "/nonexistent/tovalen-vision/model.onnx",
            std::string(SOURCE_DIR
                        "/scripts/fetch-model.sh /nonexistent/tovalen-vision/model.onnx")},
        {BATCH_WITHOUT_DETECTOR_PATH, "/nonexistent/tovalen-vision/movenet-multipose.json",
         std::string(SOURCE_DIR "/scripts/fetch-detector.sh /nonexistent/tovalen-vision")}}) {
    SCOPED_TRACE(program);
    const support::Outcome r = run({program, out.dir(), kSamples + "/chelsea.jpg"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "the segmentation model is not installed: " + file + " is missing (" + script +
                         " installs it)\n");
    EXPECT_TRUE(fs::exists(script.substr(0, script.find(' ')))) << "no such script";
  }
}

}  // namespace
