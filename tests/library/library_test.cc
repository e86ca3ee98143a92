// The C library as a program uses it: cut-outs from files and from bytes against the tool's
// and the batch's files, the tool's statuses and messages for every failure, the options as
// the batch reads them, and one cutter used from several threads at once.

#include <gtest/gtest.h>
#include <tovalen-vision.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "batch_helpers.h"
#include "support/pictures.h"
#include "support/temp_dir.h"

namespace {

using namespace batch_tests;
using support::samePicture;

// Expected values mostly come from running the command-line tool or the batch on the same picture
// during the test, not from stored files. `tool()` runs the tool and keeps its picture, report
// line, message and status; a test then cuts the picture out through the shared `cutter()` and
// compares the two. The options test checks fixed wording instead, and the threading test compares
// the library with its own earlier single-threaded results. Results and options are held in owning
// pointers, so they are freed even where an assertion leaves a test early.
const std::string kPhoto = SAMPLES_DIR "/coffee.jpg";

struct ResultFree {
  void operator()(tovalen_result* r) const { tovalen_result_free(r); }
};
using Result = std::unique_ptr<tovalen_result, ResultFree>;
struct OptionsFree {
  void operator()(tovalen_options* o) const { tovalen_options_free(o); }
};
using Options = std::unique_ptr<tovalen_options, OptionsFree>;

// Makes the cutter on the first call and hands the same pointer to every later one; C++ makes that
// initialization thread-safe. A failed attempt is kept too: later calls return null without
// reporting again, which is why tests assert on `cutter()` before cutting anything out.
tovalen_cutter* cutter() {
  static tovalen_cutter* const made = [] {
    tovalen_result* failure = nullptr;
    tovalen_cutter* c = tovalen_cutter_new(&failure);
    EXPECT_TRUE(c) << (failure ? tovalen_result_message(failure) : "");
    tovalen_result_free(failure);
    return c;
  }();
  return made;
}

// Copies the bytes, so the string outlives the result. The length comes from `size` and not from a
// terminator, since picture data may contain zero bytes. Null data gives an empty string.
std::string dataOf(const tovalen_result* r) {
  std::size_t size = 0;
  const unsigned char* data = tovalen_result_data(r, &size);
  return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
}

// What the tool makes of the picture: its file, its report line and its message (no line
// feeds), its status.
struct Tool {
  int status = -1;
  std::string file, report, message;
};

// The output goes to a temporary directory of its own, read while the return value is built,
// before `dir` is destroyed. Without a line feed `find` gives `npos`, and `substr` then keeps the
// whole text.
Tool tool(const std::string& picture, const std::vector<std::string>& options = {}) {
  const support::TempDir dir;
  std::vector<std::string> argv{kTool, picture, dir.path("out.png")};
  argv.insert(argv.end(), options.begin(), options.end());
  const support::Outcome r = run(argv);
  return Tool{r.status, contents(dir.path("out.png")), r.out.substr(0, r.out.find('\n')),
              r.err.substr(0, r.err.find('\n'))};
}

// A null `format` leaves the format unset, so the library's default applies. The check is an
// EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
Options options(bool crop, const char* format = nullptr) {
  Options o(tovalen_options_new());
  tovalen_options_set_crop(o.get(), crop ? 1 : 0);
  if (format) {
    EXPECT_EQ(tovalen_options_set_format(o.get(), format), 0);
  }
  return o;
}

Result fromBytes(const std::string& bytes, const tovalen_options* o) {
  return Result(tovalen_cut_out_bytes(cutter(), bytes.data(), bytes.size(), o));
}

TEST(Library, CutsOutAsTheToolAndTheBatchDo) {
  ASSERT_TRUE(cutter());
  EXPECT_STREQ(tovalen_version(), PROJECT_VERSION);
  for (const bool crop : {false, true}) {
    SCOPED_TRACE(crop);
    const Tool want =
        tool(kPhoto, crop ? std::vector<std::string>{"--crop"} : std::vector<std::string>{});
    ASSERT_EQ(want.status, 0) << want.message;
    const Options o = options(crop);
    // The string passed to `fromBytes` is gone before the loop body runs, so this also needs a
    // result that doesn't depend on the caller's bytes staying alive.
    for (const Result& r : {Result(tovalen_cut_out_file(cutter(), kPhoto.c_str(), o.get())),
                            fromBytes(contents(kPhoto), o.get())}) {
      ASSERT_EQ(tovalen_result_status(r.get()), 0) << tovalen_result_message(r.get());
      EXPECT_EQ(tovalen_result_failure(r.get()), TOVALEN_SUCCESS);
      EXPECT_STREQ(tovalen_result_message(r.get()), "");
      EXPECT_STREQ(tovalen_result_media_type(r.get()), "image/png");
      EXPECT_EQ(tovalen_result_report(r.get()), want.report);
      EXPECT_TRUE(samePicture(dataOf(r.get()), want.file));
      // The offsets start at -1 so that a call that wrote nothing can't pass for a real offset of
      // 0.
      long long w = 0, h = 0, x = -1, y = -1;
      tovalen_result_placement(r.get(), &w, &h, &x, &y);
      EXPECT_EQ("{\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) +
                    ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}",
                want.report);
    }
  }
  // The batch's WebP, byte for byte but for the record of how it was made, which only the
  // batch keeps.
  const support::TempDir dir;
  ASSERT_EQ(run({kBatch, dir.path("out"), kPhoto, "--format", "webp", "--crop"}).status, 0);
  // The temporary options live to the end of this statement, which covers the call; the result is
  // read after they are freed.
  const Result webp(tovalen_cut_out_file(cutter(), kPhoto.c_str(), options(true, "webp").get()));
  EXPECT_STREQ(tovalen_result_media_type(webp.get()), "image/webp");
  EXPECT_EQ(dataOf(webp.get()), withoutRecord(contents(dir.path("out/coffee.webp"))));
}

TEST(Library, FailuresCarryTheToolsStatusAndMessage) {
  ASSERT_TRUE(cutter());
  const support::TempDir dir;
  const std::string text = dir.path("note.txt"), grey = dir.path("grey.png"),
                    huge = dir.path("huge.png"), missing = dir.path("missing.jpg");
  writeFile(text, "not a picture\n");
  writeFile(grey, greyPng(96));
  writeFile(huge, pngHeaderOnly(20000, 20000));
  struct Case {
    std::string picture;
    std::vector<std::string> toolOptions;
    tovalen_failure failure;
  };
  for (const Case& c :
       std::vector<Case>{{text, {}, TOVALEN_BAD_INPUT},
                         {missing, {}, TOVALEN_BAD_INPUT},
                         {huge, {}, TOVALEN_PICTURE_TOO_LARGE},
                         {grey, {}, TOVALEN_NO_SUBJECT},
                         {kPhoto, {"--point", "0.02", "0.98"}, TOVALEN_NO_SUBJECT_AT_POINT}}) {
    SCOPED_TRACE(c.picture);
    const Tool want = tool(c.picture, c.toolOptions);
    // Without this, a tool and a library that both succeeded would agree on the status and hide a
    // case that no longer fails.
    ASSERT_NE(want.status, 0);
    Options o(tovalen_options_new());
    if (!c.toolOptions.empty()) {
      // Repeats by hand the numbers in the case's `--point` words, and is applied to any case that
      // has tool options. A case with another point or another option needs this branch changed
      // with it.
      ASSERT_EQ(tovalen_options_set_point(o.get(), 0.02, 0.98), 0);
    }
    const Result r(tovalen_cut_out_file(cutter(), c.picture.c_str(), o.get()));
    EXPECT_EQ(tovalen_result_status(r.get()), want.status);
    EXPECT_EQ(tovalen_result_message(r.get()), want.message);
    EXPECT_EQ(tovalen_result_failure(r.get()), c.failure);
    // Starts at 1 so that the check for 0 shows the call really wrote the size.
    std::size_t size = 1;
    EXPECT_EQ(tovalen_result_data(r.get(), &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(tovalen_result_report(r.get()), "");
    EXPECT_STREQ(tovalen_result_media_type(r.get()), "");
    if (c.picture == missing) continue;
    // From bytes: the same failure, its message naming no file.
    const Result fromMemory = fromBytes(contents(c.picture), o.get());
    EXPECT_EQ(tovalen_result_status(fromMemory.get()), want.status);
    // Relies on the order of the enum: failures up to `TOVALEN_PICTURE_TOO_LARGE` have the path at
    // the end of the tool's message, later ones don't. For the text file, ": " and its path are
    // added before comparing; for the grey picture nothing is.
    EXPECT_EQ(tovalen_result_message(fromMemory.get()) +
                  (c.failure <= TOVALEN_PICTURE_TOO_LARGE ? ": " + c.picture : std::string()),
              want.message);
  }
  const Result noCutter(tovalen_cut_out_file(nullptr, kPhoto.c_str(), nullptr));
  EXPECT_EQ(tovalen_result_status(noCutter.get()), 1);
  EXPECT_EQ(tovalen_result_failure(noCutter.get()), TOVALEN_INTERNAL);
  const Result empty(tovalen_cut_out_bytes(cutter(), nullptr, 0, nullptr));
  EXPECT_EQ(tovalen_result_status(empty.get()), 1);
  EXPECT_STREQ(tovalen_result_message(empty.get()),
               "couldn't read the image: the picture data is empty");
}

TEST(Library, OptionsAreReadAsTheBatchReadsThem) {
  Options o(tovalen_options_new());
  EXPECT_STREQ(tovalen_options_refusal(o.get()), "");
  EXPECT_EQ(tovalen_options_set_format(o.get(), "tiff"), -1);
  EXPECT_STREQ(tovalen_options_refusal(o.get()), "format needs png, webp or jpeg, not tiff");
  EXPECT_EQ(tovalen_options_set_background(o.get(), "reddish"), -1);
  EXPECT_STREQ(tovalen_options_refusal(o.get()),
               "background needs a colour: #rgb, #rrggbb or a name such as white, not reddish");
  EXPECT_EQ(tovalen_options_set_point(o.get(), 1.5, 0.2), -1);
  // Negative zero compares equal to zero, so it counts as the lower end of the range and is
  // accepted.
  EXPECT_EQ(tovalen_options_set_point(o.get(), 0.2, -0.0), 0);
  // The batch's spellings: any case, #rgb, colour names, jpg.
  for (const char* colour : {"#00FF80", "#0f8", "White", "steelblue"}) {
    EXPECT_EQ(tovalen_options_set_background(o.get(), colour), 0) << colour;
  }
  EXPECT_EQ(tovalen_options_set_background(o.get(), nullptr), 0);
  // The order matters: "jpeg" comes last and stays set in `o`, and the mask request further down
  // is refused because of it.
  for (const char* format : {"JPG", "Webp", "png", "jpeg"}) {
    EXPECT_EQ(tovalen_options_set_format(o.get(), format), 0) << format;
  }

  // The forms the batch refuses, refused at the cut-out with the batch's words.
  ASSERT_TRUE(cutter());
  tovalen_options_clear_point(o.get());
  tovalen_options_set_mask(o.get(), 1);
  const Result maskAsJpeg(tovalen_cut_out_file(cutter(), kPhoto.c_str(), o.get()));
  EXPECT_EQ(tovalen_result_status(maskAsJpeg.get()), 1);
  EXPECT_STREQ(tovalen_result_message(maskAsJpeg.get()),
               "mask writes PNG: it takes no other format");
}

// One cutter (and a second one) from several threads at once: each result as the same picture
// with the same options gives alone.
TEST(Library, ACutterServesSeveralThreadsAtOnce) {
  ASSERT_TRUE(cutter());
  // Holds a `unique_ptr`, so a job can be moved but not copied; hence the separate `push_back`
  // calls in place of an initializer list.
  struct Job {
    std::string picture;
    Options options;
    std::string file, report;
  };
  std::vector<Job> jobs;
  jobs.push_back({kPhoto, options(true), "", ""});
  jobs.push_back({SAMPLES_DIR "/astronaut.jpg", options(false), "", ""});
  jobs.push_back({SAMPLES_DIR "/chelsea.jpg", options(true, "webp"), "", ""});
  for (Job& j : jobs) {
    const Result r(tovalen_cut_out_file(cutter(), j.picture.c_str(), j.options.get()));
    ASSERT_EQ(tovalen_result_status(r.get()), 0) << tovalen_result_message(r.get());
    j.file = dataOf(r.get());
    j.report = tovalen_result_report(r.get());
  }
  tovalen_result* failure = nullptr;
  tovalen_cutter* second = tovalen_cutter_new(&failure);
  ASSERT_TRUE(second);
  // One string per thread, sized before any thread starts, so each thread writes only its own
  // element and no lock is needed.
  std::vector<std::string> problems(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < problems.size(); ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest is captured by
    // reference and must outlive the joins.
    threads.emplace_back([&, t] {
      tovalen_cutter* mine = t % 2 == 0 ? cutter() : second;
      // With three jobs, six rounds take each job once from its file and once from bytes: thread 0
      // does jobs 0, 1, 2, 0, 1, 2 with the two ways alternating. An even number of jobs would
      // break this, as a job would come round the same way both times.
      for (std::size_t round = 0; round < 2 * jobs.size(); ++round) {
        const Job& j = jobs[(t + round) % jobs.size()];
        const std::string bytes = contents(j.picture);
        const Result r(
            round % 2 == 0
                ? tovalen_cut_out_file(mine, j.picture.c_str(), j.options.get())
                : tovalen_cut_out_bytes(mine, bytes.data(), bytes.size(), j.options.get()));
        if (tovalen_result_status(r.get()) != 0) {
          problems[t] += tovalen_result_message(r.get()) + std::string("; ");
        } else if (tovalen_result_report(r.get()) != j.report ||
                   !samePicture(dataOf(r.get()), j.file)) {
          problems[t] += "another cut-out of " + j.picture + "; ";
        }
      }
    });
  }
  // Joining comes first: the odd-numbered threads use `second` until they end, and `problems` may
  // be read only once nobody writes to it.
  for (std::thread& t : threads) t.join();
  tovalen_cutter_free(second);
  for (const std::string& p : problems) EXPECT_EQ(p, "");
}

}  // namespace
