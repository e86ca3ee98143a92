// tovalen-vision-batch through the built program, beside the tool: the same cut-outs byte for
// byte and the same statuses and messages, one line per picture in order; refusals before any
// work; an interrupted batch leaves no partial or temporary file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cutout/batch.h"
#include "support/launch.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = TOOL_PATH;
const std::string kBatch = BATCH_PATH;
const std::string kSamples = SAMPLES_DIR;
const std::string kUsage = "usage: tovalen-vision-batch <output-dir> <input>... [--crop]\n";

// A file that cannot be opened gives an empty string, which the signal test relies on while the
// report does not exist yet.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be read at once.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

support::Outcome run(const std::vector<std::string>& argv, double seconds = 600) {
  support::Launch what;
  what.argv = argv;
  what.seconds = seconds;
  return support::launch(what);
}

// A final line feed adds no empty entry: "a\nb\n" gives two lines. A last line without one still
// counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Hidden files are listed too, so a leftover temporary file shows up whatever its name. The set
// makes the comparison independent of directory order.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Most significant byte first, as PNG stores its integers: 96 becomes 00 00 00 60.
void put32(std::string* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

// The length counts the data alone, while the CRC covers the type and the data; hence the two are
// joined before the checksum is taken.
void chunk(std::string* png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  *png += body;
  put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

// A uniform grey 8-bit RGB PNG: a picture with no subject in it.
std::string greyPng(int side) {
  // Each row is one filter byte and three bytes per pixel, so a side of 96 gives 96 × 289 = 27744
  // bytes before compression.
  std::string raw;
  for (int y = 0; y < side; ++y) {
    raw.push_back(0);  // no filter
    raw.append(static_cast<std::size_t>(side) * 3, static_cast<char>(128));
  }
  // The buffer starts at the worst-case size. compress then sets size to what it really used, and
  // the resize below cuts off the unused tail, which would otherwise end up in IDAT.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(size);
  std::string header;
  put32(&header, static_cast<std::uint32_t>(side));
  put32(&header, static_cast<std::uint32_t>(side));
  // Bit depth 8, colour type 2 (RGB), then zero for compression, filter and interlace. The
  // explicit length is needed because the literal holds zero bytes.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  chunk(&png, "IHDR", header);
  chunk(&png, "IDAT", z);
  chunk(&png, "IEND", "");
  return png;
}

// Pictures of every kind a folder of photos holds, good and bad.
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

// What the tool says of one picture, as the batch's line for it would say it.
std::string toolLine(const std::string& input, const std::string& output,
                     const std::vector<std::string>& options) {
  std::vector<std::string> argv{kTool, input, output};
  argv.insert(argv.end(), options.begin(), options.end());
  const support::Outcome r = run(argv);
  if (r.status != 0) {
    std::string message = r.err;
    // The tool ends its message with a line feed, which must not become part of the message inside
    // the batch's line.
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return batchFailureLine(input, r.status, message);
  }
  long w, h, x, y;
  // Fewer than four converted numbers means the report has another form. The text returned then
  // matches no batch line, so the caller's comparison fails and shows it.
  if (std::sscanf(r.out.c_str(), "{\"w\":%ld,\"h\":%ld,\"x\":%ld,\"y\":%ld}", &w, &h, &x, &y) !=
      4) {
    return "unreadable report: " + r.out;
  }
  return batchSuccessLine(input, output, w, h, x, y);
}

TEST(Batch, SameCutOutsAndMessagesAsTheTool) {
  const Inputs in;
  for (const bool cropped : {false, true}) {
    SCOPED_TRACE(cropped ? "--crop" : "full frame");
    const std::vector<std::string> options =
        cropped ? std::vector<std::string>{"--crop"} : std::vector<std::string>{};
    // Fresh folders for each mode, so cut-outs of the full-frame pass cannot satisfy the cropped
    // one.
    const support::TempDir out, reference;
    std::vector<std::string> argv{kBatch, out.dir()};
    argv.insert(argv.end(), in.paths.begin(), in.paths.end());
    argv.insert(argv.end(), options.begin(), options.end());
    const support::Outcome r = run(argv);
    EXPECT_EQ(r.status, 1) << "some pictures cannot be cut out";
    EXPECT_EQ(r.err, "") << "standard error is not a terminal: nothing but refusals there";
    const std::vector<std::string> got = lines(r.out);
    // Stops the test here on a mismatch, because got is indexed by picture below.
    ASSERT_EQ(got.size(), in.paths.size()) << r.out;

    std::set<std::string> written;
    for (std::size_t i = 0; i < in.paths.size(); ++i) {
      const std::string& input = in.paths[i];
      const std::string name = fs::path(input).stem().string() + ".png";
      const std::string mine = out.path(name);
      const std::string theirs = reference.path(name);
      // The tool's line, with the batch's output path in it.
      std::string want = toolLine(input, theirs, options);
      // Searching again from the start ends because the batch's path does not contain the tool's:
      // the two lie in different folders.
      for (auto at = want.find(theirs); at != std::string::npos; at = want.find(theirs)) {
        want.replace(at, theirs.size(), mine);
      }
      // The expected line carries its own line feed, which lines() removed from the batch's
      // output.
      EXPECT_EQ(got[i] + "\n", want) << input;
      // The tool decides which cut-outs should exist. The fixed set after the loop guards against
      // both programs failing alike on a good picture.
      if (fs::exists(theirs)) {
        written.insert(name);
        // Compared inside EXPECT_TRUE so that a difference does not print two whole PNG files.
        EXPECT_TRUE(contents(mine) == contents(theirs)) << name << " differs from the tool's";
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
  // JPEG bytes under a .png name. Its stem collides with cat.jpg when both go to one folder, and
  // with its own folder as the output the cut-out would land on the picture itself.
  fs::copy_file(kSamples + "/coffee.jpg", scratch.path("other/cat.png"));
  const std::string write = "couldn't write the result: ";
  const Refusal cases[] = {
      {"no arguments", {}, kUsage},
      {"only the folder", {"OUT"}, kUsage},
      {"only an option after the folder", {"OUT", "--crop"}, kUsage},
      {"an unknown option", {"OUT", "IN", "--point"}, "unknown argument --point\n"},
      {"an option in another form", {"OUT", "IN", "--crop=1"}, "unknown argument --crop=1\n"},
      {"a missing folder",
       {scratch.path("nowhere"), "IN"},
       write + "No such file or directory: " + scratch.path("nowhere") + "\n"},
      {"a file as the folder", {photo, "IN"}, write + "Not a directory: " + photo + "\n"},
      {"two pictures for one cut-out",
       {"OUT", "IN", scratch.path("other/cat.png")},
       write + photo + " and " + scratch.path("other/cat.png") + " would both be written to " +
           scratch.path("out") + "/cat.png\n"},
      {"a cut-out over a picture",
       {scratch.path("other"), scratch.path("other/cat.png")},
       write + scratch.path("other") + "/cat.png would be written over " +
           scratch.path("other/cat.png") + "\n"},
      {"a path that names no file",
       {"OUT", scratch.dir() + "/.."},
       write + "no file name to give the cut-out of " + scratch.dir() + "/..\n"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{kBatch};
    // Taken by value because the placeholders are replaced in the copy; the cases are const.
    for (std::string a : c.args) {
      if (a == "OUT") a = scratch.path("out");
      if (a == "IN") a = photo;
      argv.push_back(a);
    }
    const support::Outcome r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Checked after every case, including the one where two good pictures were given and work
    // could have begun.
    EXPECT_TRUE(fs::is_empty(scratch.path("out")));
  }
}

TEST(Batch, FileNamesOfAnyBytesGiveValidJson) {
  EXPECT_EQ(jsonString("plain/photo.jpg"), "\"plain/photo.jpg\"");
  EXPECT_EQ(jsonString("a \"quoted\" \\ name"), "\"a \\\"quoted\\\" \\\\ name\"");
  // Control characters below 0x20 are escaped, by short forms where JSON has them; 0x7f passes
  // unchanged, as JSON allows.
  EXPECT_EQ(jsonString("line\nbreak\ttab\x01\x1f\x7f"), "\"line\\nbreak\\ttab\\u0001\\u001f\x7f\"");
  // Valid sequences of two, three and four bytes pass through unescaped.
  EXPECT_EQ(jsonString("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
            "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"");
  // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate, past
  // U+10FFFF, a byte that never starts one.
  EXPECT_EQ(jsonString("\x80x\xc3"), "\"\\ufffdx\\ufffd\"");
  // One replacement character for each bad byte, not one for each sequence: two bytes here, three
  // for the surrogate and four for the value past the range.
  EXPECT_EQ(jsonString("\xc0\xaf"), "\"\\ufffd\\ufffd\"");
  EXPECT_EQ(jsonString("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(jsonString("\xf4\x90\x80\x80"), "\"\\ufffd\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(jsonString("\xff"), "\"\\ufffd\"");

  // Through the program: a picture whose name holds a quote, a line feed and a byte that is
  // not UTF-8.
  const support::TempDir scratch, out;
  const std::string odd = scratch.path("odd \"name\"\n\xff.jpg");
  fs::copy_file(kSamples + "/chelsea.jpg", odd);
  const support::Outcome r = run({kBatch, out.dir(), odd});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string quoted = jsonString(odd);
  // rfind from position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(r.out.rfind("{\"input\":" + quoted + ",\"output\":", 0), 0u) << r.out;
  // The first line feed is also the last character, so the one in the file name must have been
  // escaped.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  // The replacement applies to the report; the file on disk keeps the original bytes of the name.
  EXPECT_TRUE(fs::exists(out.path("odd \"name\"\n\xff.png")));
}

TEST(Batch, StopsCleanlyOnASignal) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    const support::TempDir scratch, out;
    std::vector<std::string> argv{kBatch, out.dir()};
    // Enough pictures that work remains when the signal arrives after the first line.
    for (int i = 0; i < 40; ++i) {
      const std::string copy = scratch.path("photo-" + std::to_string(i) + ".jpg");
      fs::copy_file(kSamples + (i % 2 ? "/coffee.jpg" : "/chelsea.jpg"), copy);
      argv.push_back(copy);
    }
    // The batch's standard output in a file, read while it runs.
    const std::string report = scratch.path("report");
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // The child leaves by _exit, so it runs none of the test program's exit handlers and flushes
      // none of its inherited buffers. Codes 126 and 127 tell a failed redirection from a failed
      // start in the message below.
      if (fd < 0 || ::dup2(fd, 1) < 0) _exit(126);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer.
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Signalled once the first cut-out is reported, so that some are done and some are not.
    const auto start = std::chrono::steady_clock::now();
    // A line feed marks a complete first line. After five minutes the wait ends anyway and the
    // signal is sent, so a stuck batch cannot hang this loop.
    while (contents(report).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() - start < std::chrono::minutes(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, signal);
    int status = 0;
    // Once the child is reaped nothing more is written to the report, so it can be read as final.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exiting normally with a code such as 130 would not pass: the process must actually die of
    // the signal, as a calling shell expects to see.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
        << "the batch ends by the signal that stopped it, not with wait status " << status;

    const std::vector<std::string> got = lines(contents(report));
    EXPECT_GE(got.size(), 1u);
    EXPECT_LT(got.size(), 40u) << "stopped before the end";
    std::set<std::string> reported;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string name = "photo-" + std::to_string(i) + ".png";
      // Line i must name picture i, so the finished pictures form an unbroken run from the first
      // one.
      EXPECT_NE(got[i].find("\"output\":" + jsonString(out.path(name))), std::string::npos)
          << got[i];
      reported.insert(name);
      // Whole: the tool's own cut-out of the same picture.
      const support::TempDir mine;
      // Called for the file it makes; the returned line is not needed.
      toolLine(scratch.path("photo-" + std::to_string(i) + ".jpg"), mine.path(name), {});
      EXPECT_TRUE(contents(out.path(name)) == contents(mine.path(name))) << name;
    }
    // Equality works both ways: each reported cut-out exists, and nothing unreported remains in
    // the folder.
    EXPECT_EQ(namesIn(out.dir()), reported) << "a cut-out without its line, or a temporary file";
  }
}

}  // namespace
