// The service over loopback: every status it answers with the tool's messages, cut-outs against
// the tool's and the batch's files, the page, sixteen clients at once, a stalled client, a stop
// in the middle of a request, and its command line.

#include <gtest/gtest.h>
#include <signal.h>
#include <vips/vips8>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "batch_helpers.h"
#include "platform/system.h"
#include "service_helpers.h"
#include "support/needs_models.h"
#include "support/pictures.h"
#include "support/temp_dir.h"

namespace {

using namespace batch_tests;
using namespace service_tests;
using Clock = std::chrono::steady_clock;

const std::string kPhoto = SAMPLES_DIR "/coffee.jpg";

// The service's memory with two workers: what the benchmark holds it to, or in a build with
// AddressSanitizer (its shadow memory and the freed blocks it keeps back) three times as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMostMb = 3 * 1024;
#else
constexpr long kMostMb = 1024;
#endif

// The foreground model and the detectors' four files, each where the build tree's service looks
// and of its size.
bool haveModels() { return platform::modelsInstalled(); }

bool startVips() {
  static const bool started = VIPS_INIT("service_test") == 0;
  return started;
}

using support::samePicture;

// What the tool makes of a picture with these options: its PNG, its report line (no line feed)
// or its status and message.
struct ToolResult {
  int status = -1;
  std::string file;
  std::string report;
  std::string message;
};

ToolResult tool(const std::string& picture, const std::vector<std::string>& options) {
  const support::TempDir dir;
  std::vector<std::string> argv{kTool, picture, dir.path("out.png")};
  argv.insert(argv.end(), options.begin(), options.end());
  const support::Outcome r = run(argv);
  ToolResult t;
  t.status = r.status;
  t.file = contents(dir.path("out.png"));
  t.report = r.out.substr(0, r.out.find('\n'));
  t.message = r.err.substr(0, r.err.find('\n'));
  return t;
}

// The batch's file for a picture in a form (--format, --background, --mask).
std::string batchFile(const std::string& picture, const std::vector<std::string>& options,
                      const std::string& extension) {
  const support::TempDir dir;
  std::vector<std::string> argv{kBatch, dir.path("out"), picture};
  argv.insert(argv.end(), options.begin(), options.end());
  const support::Outcome r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return contents(dir.path("out/coffee" + extension));
}

// A header of the answer, or "" when it has none.
std::string header(const Answer& a, const std::string& name) {
  const auto at = a.headers.find(name);
  return at == a.headers.end() ? std::string() : at->second;
}

std::string errorOf(const Answer& a) {
  const auto at = a.body.find("{\"error\":\"");
  if (at != 0 || a.body.size() < 12) return "not an error body: " + a.body;
  return a.body.substr(10, a.body.size() - 12);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveModels()) TOVALEN_SKIP_WITHOUT_MODELS(support::kFetchModels);
  }
  support::TempDir dir_;
};

// Cut-outs in every form the batch writes: the tool's PNG and report, the batch's other files,
// from the body or from a form.
TEST_F(ServiceTest, CutOutsAreTheToolsAndTheBatchs) {
  Service service({"--workers", "2"}, dir_.path("log"));
  ASSERT_TRUE(service.started()) << service.log();
  EXPECT_EQ(service.firstLine(), "http://127.0.0.1:" + std::to_string(service.port()) + "/");
  const std::string photo = contents(kPhoto);

  struct Case {
    std::string query;
    std::vector<std::string> toolOptions;
  };
  for (const Case& c :
       std::vector<Case>{{"", {}},
                         {"?crop=1", {"--crop"}},
                         {"?point=0.5,0.5&crop=1", {"--point", "0.5", "0.5", "--crop"}},
                         {"?crop=0&point=0.1,0.1&point=0.5,0.6", {"--point", "0.5", "0.6"}}}) {
    SCOPED_TRACE(c.query);
    const ToolResult want = tool(kPhoto, c.toolOptions);
    ASSERT_EQ(want.status, 0) << want.message;
    const Answer got = request(service.port(), "POST", "/cutout" + c.query, photo);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(header(got, "content-type"), "image/png");
    EXPECT_EQ(header(got, "x-cutout-report"), want.report);
    EXPECT_TRUE(samePicture(got.body, want.file));
    const Answer form = request(service.port(), "POST", "/cutout" + c.query,
                                formBody("file", photo), {"Content-Type: " + kFormType});
    ASSERT_EQ(form.status, 200) << form.body;
    EXPECT_TRUE(samePicture(form.body, want.file));
  }

  struct Form {
    std::string query;
    std::vector<std::string> batchOptions;
    std::string extension;
    std::string type;
  };
  // The batch's spellings of the forms (jpg, any case, #rgb, colour names) mean the same here.
  for (const Form& f : std::vector<Form>{
           {"?format=webp&crop=1", {"--format", "webp", "--crop"}, ".webp", "image/webp"},
           {"?format=JPG", {"--format", "jpeg"}, ".jpg", "image/jpeg"},
           {"?background=%2300ff80", {"--background", "#00ff80"}, ".png", "image/png"},
           {"?background=%23FFF&crop=1", {"--background=#ffffff", "--crop"}, ".png", "image/png"},
           {"?format=jpeg&background=SteelBlue",
            {"--format", "jpeg", "--background", "#4682b4"},
            ".jpg",
            "image/jpeg"},
           {"?mask=1&crop=1", {"--mask", "--crop"}, ".png", "image/png"}}) {
    SCOPED_TRACE(f.query);
    const Answer got = request(service.port(), "POST", "/cutout" + f.query, photo);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(header(got, "content-type"), f.type);
    // The batch's file but for the record of how it was made, which only the batch keeps.
    const std::string batch = batchFile(kPhoto, f.batchOptions, f.extension);
    EXPECT_NE(withoutRecord(batch), batch);
    EXPECT_EQ(got.body, withoutRecord(batch));
  }
}

// Every failure with its status, the tool's message (which names no file here), and no body
// read where the head already tells.
TEST_F(ServiceTest, EveryFailureHasItsStatusAndTheToolsMessage) {
  Service service({"--workers", "1", "--queue", "1", "--max-body", "2"}, dir_.path("log"));
  ASSERT_TRUE(service.started()) << service.log();
  const std::string text = dir_.path("note.txt");
  writeFile(text, "not a picture\n");
  const std::string grey = dir_.path("grey.png");
  writeFile(grey, greyPng(96));
  const std::string huge = dir_.path("huge.png");
  writeFile(huge, pngHeaderOnly(20000, 20000));
  const std::string photo = contents(kPhoto);

  // The tool's own line for the same picture, less the file it names.
  const auto toolSays = [&](const std::string& picture, const std::vector<std::string>& options) {
    std::string m = tool(picture, options).message;
    const std::string named = ": " + picture;
    if (m.size() > named.size() && m.compare(m.size() - named.size(), named.size(), named) == 0) {
      m.resize(m.size() - named.size());
    }
    return m;
  };
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {"not a picture", "/cutout", contents(text), 400, toolSays(text, {})},
      {"empty body", "/cutout", "", 400, "couldn't read the image: the picture data is empty"},
      {"bad format", "/cutout?format=tiff", photo, 400, "format needs png, webp or jpeg, not tiff"},
      {"bad colour", "/cutout?background=%23ffff", photo, 400,
       "background needs a colour: #rgb, #rrggbb or a name such as white, not #ffff"},
      {"bad point", "/cutout?point=1.5,0.2", photo, 400,
       "point needs X,Y with each from 0 to 1, not 1.5,0.2"},
      {"bad crop", "/cutout?crop=yes", photo, 400, "crop needs 1 or 0, not yes"},
      {"unknown option", "/cutout?size=2", photo, 400, "unknown argument size"},
      {"mask as WebP", "/cutout?mask=1&format=webp", photo, 400,
       "mask writes PNG: it takes no other format"},
      {"body too large", "/cutout", std::string(2'000'001, 'x'), 413,
       "couldn't read the image: the request is larger than the service takes (2 MB)"},
      {"picture too large", "/cutout", contents(huge), 413, toolSays(huge, {})},
      {"no subject", "/cutout", contents(grey), 422, "no subject found"},
      {"no subject at the point", "/cutout?point=0.02,0.98", photo, 422,
       toolSays(kPhoto, {"--point", "0.02", "0.98"})},
      {"unknown path", "/cut", "", 404, "not found: /cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer got = request(service.port(), c.body.empty() && c.status == 404 ? "GET" : "POST",
                               c.target, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(header(got, "content-type"), "application/json");
    EXPECT_EQ(errorOf(got), c.message);
  }
  EXPECT_EQ(toolSays(kPhoto, {"--point", "0.02", "0.98"}), "no subject at that point");
  EXPECT_EQ(request(service.port(), "GET", "/cutout").status, 405);

  // A body sent in chunks, larger than the bound: read to its end, kept nowhere, refused.
  const Answer chunked =
      request(service.port(), "POST", "/cutout", std::string(3'000'000, 'x'), {}, true);
  EXPECT_EQ(chunked.status, 413) << chunked.body;
  // A form without its field, and one with the field twice (the first is the picture).
  const Answer noField = request(service.port(), "POST", "/cutout", formBody("photo", photo),
                                 {"Content-Type: " + kFormType});
  EXPECT_EQ(noField.status, 400);
  EXPECT_EQ(errorOf(noField), "couldn't read the image: the form has no field file");

  // A picture the batch cannot write as WebP (wider than WebP allows): the service's own fault.
  const std::string wide = dir_.path("wide.jpg");
  ASSERT_TRUE(startVips());
  vips::VImage::new_from_file(kPhoto.c_str())
      .resize(28.5, vips::VImage::option()->set("vscale", 1.0))
      .write_to_file(wide.c_str());
  const Answer webp = request(service.port(), "POST", "/cutout?format=webp", contents(wide));
  EXPECT_EQ(webp.status, 500) << webp.body;
  EXPECT_EQ(errorOf(webp), "couldn't write the result: the picture could not be encoded as WebP");

  // Every place taken (one worker, one waiting, both sending bodies that stall): 503 at once,
  // with when to come back.
  Connection first(service.port()), second(service.port());
  const std::string stalled = "POST /cutout HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  ASSERT_TRUE(first.send(stalled + "abc"));
  ASSERT_TRUE(second.send(stalled + "abc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Answer busy = request(service.port(), "POST", "/cutout", photo);
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(errorOf(busy), "the service is busy: try again later");
  EXPECT_GE(std::atoi(header(busy, "retry-after").c_str()), 1);

  // The log: one line per request, each with its status.
  const std::string log = service.log();
  EXPECT_NE(log.find("127.0.0.1 POST /cutout?format=tiff 400 "), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1 POST /cutout 503 "), std::string::npos) << log;
}

TEST_F(ServiceTest, HealthAndAPageThatLoadsNothingFromElsewhere) {
  Service service({}, dir_.path("log"));
  ASSERT_TRUE(service.started()) << service.log();
  const Answer health = request(service.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}");
  const Answer page = request(service.port(), "GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<input type=\"file\""), std::string::npos);
  EXPECT_EQ(page.body.find("//"), page.body.find("// ")) << "a URL in the page";
  for (const char* outside : {"http:", "https:", "src=\"/", "@import", "url("}) {
    EXPECT_EQ(page.body.find(outside), std::string::npos) << outside;
  }
  EXPECT_NE(header(page, "content-security-policy").find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(request(service.port(), "POST", "/health", "x").status, 405);
}

// Sixteen clients at once for a bounded time: each answer a whole cut-out or a 503, the
// service alive after, within its memory.
TEST_F(ServiceTest, SixteenClientsAtOnceGetCutOutsOrComeBackLater) {
  Service service({"--workers", "2", "--queue", "2"}, dir_.path("log"));
  ASSERT_TRUE(service.started()) << service.log();
  const std::string photo = contents(kPhoto);
  const ToolResult want = tool(kPhoto, {"--crop"});
  ASSERT_EQ(want.status, 0);

  std::atomic<int> ok{0}, busy{0}, other{0}, wrong{0};
  const auto same = [&](const Answer& a) {
    return header(a, "x-cutout-report") == want.report && samePicture(a.body, want.file);
  };
  const Clock::time_point end = Clock::now() + std::chrono::seconds(8);
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      while (Clock::now() < end) {
        const Answer a = request(service.port(), "POST", "/cutout?crop=1", photo);
        if (a.status == 200) {
          ++ok;
          if (!same(a)) ++wrong;
        } else if (a.status == 503) {
          ++busy;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else {
          ++other;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_GT(busy.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(request(service.port(), "GET", "/health").status, 200);
  const long peak = service.peakResidentMb();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kMostMb) << "MiB at the peak";
}

// A client that sends its head and part of its body, then nothing: it holds a place in the
// queue, never the worker, and its connection is closed once it has been silent too long.
TEST_F(ServiceTest, AStalledClientHoldsNoWorker) {
  Service service({"--workers", "1", "--queue", "2", "--timeout", "2"}, dir_.path("log"));
  ASSERT_TRUE(service.started()) << service.log();
  Connection stalled(service.port());
  ASSERT_TRUE(stalled.send("POST /cutout HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Clock::time_point start = Clock::now();
  const Answer meanwhile = request(service.port(), "POST", "/cutout", contents(kPhoto));
  EXPECT_EQ(meanwhile.status, 200);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 30);
  bool closed = false;
  const std::string got = stalled.readToEnd(10, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_NE(service.log().find("127.0.0.1 POST /cutout - 0 "), std::string::npos) << service.log();
}

// SIGTERM or SIGINT while a picture is being cut out: that request is answered, no connection
// is taken after it, and the service exits with status 0 within 10 seconds.
TEST_F(ServiceTest, AStopInTheMiddleOfARequestAnswersItAndExitsZero) {
  for (const int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop);
    Service service({"--workers", "1"}, dir_.path("log"));
    ASSERT_TRUE(service.started()) << service.log();
    const std::string photo = contents(SAMPLES_DIR "/astronaut.jpg");
    Answer answer;
    std::thread client([&] { answer = request(service.port(), "POST", "/cutout", photo); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const Clock::time_point stopped = Clock::now();
    service.signal(stop);
    const int status = service.waitForExit(10);
    const double seconds = std::chrono::duration<double>(Clock::now() - stopped).count();
    client.join();
    EXPECT_EQ(status, 0);
    EXPECT_LT(seconds, 10);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(header(answer, "x-cutout-report"), tool(SAMPLES_DIR "/astronaut.jpg", {}).report);
    EXPECT_EQ(request(service.port(), "GET", "/health", "", {}, false, 2).status, 0);
  }
}

TEST(ServiceCommandLine, RefusesWhatItCannotDoAndTellsWhatItDoes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // the whole of standard error
  };
  const std::vector<Case> cases{
      {{"--version"}, 0, "tovalen-vision-server " PROJECT_VERSION "\n", ""},
      {{"--workers", "2", "--help"}, 0, "usage: tovalen-vision-server [--listen HOST:PORT]", ""},
      {{"--queue", "--help"}, 1, "", "--queue needs a whole number from 0 to 1024, not --help\n"},
      {{"--port", "80"}, 1, "", "unknown argument --port\n"},
      {{"--workers", "0"}, 1, "", "--workers needs a whole number from 1 to 64, not 0\n"},
      {{"--workers"}, 1, "", "--workers needs a whole number from 1 to 64\n"},
      {{"--workers", ""}, 1, "", "--workers needs a whole number from 1 to 64\n"},
      {{"--listen", "localhost"},
       1,
       "",
       "--listen needs HOST:PORT (a port from 0 to 65535), not localhost\n"},
      {{"--listen", "::1:80"},
       1,
       "",
       "--listen needs HOST:PORT (a port from 0 to 65535), not ::1:80\n"},
      {{"--max-body", "1.5"},
       1,
       "",
       "--max-body needs a whole number of megabytes from 1 to 4096, not 1.5\n"},
      {{"--timeout", "-1"},
       1,
       "",
       "--timeout needs a whole number of seconds from 1 to 3600, not -1\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kServer};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const support::Outcome r = run(argv, support::Launch{.seconds = 60});
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args[0];
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST_F(ServiceTest, AnAddressInUseIsRefused) {
  Service first({}, dir_.path("log"));
  ASSERT_TRUE(first.started()) << first.log();
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  const support::Outcome r = run({kServer, "--listen", taken}, support::Launch{.seconds = 60});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot listen on " + taken + ": Address already in use\n");
}

// A service built with its models' place leading nowhere: status 4, naming the missing file as
// the batch does.
TEST(ServiceWithoutModels, EndsAsTheBatchDoes) {
  const support::Outcome r =
      run({SERVER_WITHOUT_MODEL_PATH, "--listen", "127.0.0.1:0"}, support::Launch{.seconds = 60});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("the segmentation model is not installed: "
                               "/nonexistent/tovalen-vision/model.onnx is missing (") +
                       SOURCE_DIR +
                       "/scripts/fetch-model.sh /nonexistent/tovalen-vision/model.onnx installs "
                       "it)\n");
}

}  // namespace
