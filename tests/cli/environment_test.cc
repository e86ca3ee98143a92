// Whatever the environment holds, the tool gives the same report line, nothing on standard
// error, the same PNG byte for byte, and makes no file but its output: each setting that the
// libraries under it would read, run through the built tool beside a run with an empty
// environment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/launch.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = TOOL_PATH;
const std::string kPhoto = std::string(SAMPLES_DIR) + "/chelsea.jpg";

struct Setting {
  const char* name;  // for the test's name
  std::vector<std::string> variables;
};

// The library settings a user's environment may hold, each run on its own.
const Setting kSettings[] = {
    {"DnnlVerbose", {"DNNL_VERBOSE=2"}},
    {"OnednnVerbose", {"ONEDNN_VERBOSE=all"}},
    {"DnnlJitDump", {"DNNL_JIT_DUMP=1"}},
    {"OnednnJitDump", {"ONEDNN_JIT_DUMP=1"}},
    {"DnnlMaxIsa", {"DNNL_MAX_CPU_ISA=SSE41"}},
    {"OnednnMaxIsa", {"ONEDNN_MAX_CPU_ISA=AVX2"}},
    {"OnednnPrimitiveCache", {"ONEDNN_PRIMITIVE_CACHE_CAPACITY=0"}},
    {"OnednnFpmath", {"ONEDNN_DEFAULT_FPMATH_MODE=BF16"}},
    {"OmpNumThreads", {"OMP_NUM_THREADS=1"}},
    {"OmpDynamic", {"OMP_DYNAMIC=true"}},
    {"OmpThreadLimit", {"OMP_THREAD_LIMIT=1"}},
    {"OmpWaitPolicy", {"OMP_WAIT_POLICY=active"}},
    {"GompSpincount", {"GOMP_SPINCOUNT=infinite"}},
    {"OmpProcBind", {"OMP_PROC_BIND=true", "OMP_PLACES=cores(1)"}},
    {"GompCpuAffinity", {"GOMP_CPU_AFFINITY=0"}},
    {"OmpDisplayEnv", {"OMP_DISPLAY_ENV=verbose", "OMP_DISPLAY_AFFINITY=true"}},
    {"VipsProfile", {"VIPS_PROFILE=1"}},
    {"VipsLeak", {"VIPS_LEAK=1"}},
    {"VipsInfo", {"VIPS_INFO=1"}},
    {"VipsWarning", {"VIPS_WARNING=1"}},
    {"VipsConcurrency", {"VIPS_CONCURRENCY=7"}},
    {"VipsDiscThreshold", {"VIPS_DISC_THRESHOLD=1"}},
    {"VipsVector", {"VIPS_NOVECTOR=0", "VIPS_VECTOR=1"}},
    {"VipsUntrusted", {"VIPS_BLOCK_UNTRUSTED=0"}},
    {"GlibMessagesDebug", {"G_MESSAGES_DEBUG=all"}},
    {"GlibDebug", {"G_DEBUG=fatal-warnings,fatal-criticals"}},
    {"MallocPerturb", {"MALLOC_PERTURB_=165"}},
    {"Locale", {"LC_ALL=de_DE.UTF-8", "LANG=fr_FR.UTF-8", "LC_NUMERIC=de_DE.UTF-8"}},
};

// The sanitizers' own settings reach the tool in a sanitizer build.
std::vector<std::string> sanitizerSettings() {
  std::vector<std::string> kept;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) kept.push_back(std::string(name) + "=" + value);
  }
  return kept;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(e.path(), dir).string());
  }
  return names;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ToolRun {
  support::Outcome outcome;
  std::string png;
  std::set<std::string> cwdFiles, tmpFiles, homeFiles;
};

// The tool on the photo, in a fresh working directory, with TMPDIR and HOME of its own (given
// to it only when `pointTemporaries`) and the variables given.
ToolRun runWith(const std::vector<std::string>& variables, bool pointTemporaries) {
  const support::TempDir cwd, tmp, home;
  support::Launch what;
  what.argv = {kTool, kPhoto, "out.png", "--crop"};
  what.cwd = cwd.dir();
  what.seconds = 600;
  what.ownEnvironment = true;
  what.environment = sanitizerSettings();
  what.environment.insert(what.environment.end(), variables.begin(), variables.end());
  if (pointTemporaries) {
    what.environment.push_back("TMPDIR=" + tmp.dir());
    what.environment.push_back("HOME=" + home.dir());
  }
  ToolRun r;
  r.outcome = support::launch(what);
  r.png = contents(cwd.path("out.png"));
  r.cwdFiles = namesIn(cwd.dir());
  r.tmpFiles = namesIn(tmp.dir());
  r.homeFiles = namesIn(home.dir());
  return r;
}

const ToolRun& cleanRun() {
  static const ToolRun run = runWith({}, false);
  return run;
}

void PrintTo(const Setting& setting, std::ostream* os) { *os << setting.name; }

class Environment : public ::testing::TestWithParam<Setting> {};

TEST_P(Environment, ChangesNothing) {
  const ToolRun& clean = cleanRun();
  ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.err;
  ASSERT_FALSE(clean.png.empty());
  // TMPDIR and HOME lead to empty folders of the test's, so that a file made there shows.
  const ToolRun r = runWith(GetParam().variables, true);
  EXPECT_EQ(r.outcome.status, 0);
  EXPECT_EQ(r.outcome.out, clean.outcome.out);
  EXPECT_EQ(r.outcome.err, "");
  EXPECT_TRUE(r.png == clean.png) << "the PNG differs from the clean run's";
  EXPECT_EQ(r.cwdFiles, std::set<std::string>{"out.png"});
  EXPECT_TRUE(r.tmpFiles.empty()) << *r.tmpFiles.begin();
  EXPECT_TRUE(r.homeFiles.empty()) << *r.homeFiles.begin();
}

INSTANTIATE_TEST_SUITE_P(Settings, Environment, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<Setting>& setting) {
                           return std::string(setting.param.name);
                         });

TEST(Environment, TemporariesAndHomeAloneChangeNothing) {
  const ToolRun& clean = cleanRun();
  const ToolRun r = runWith({}, true);
  EXPECT_EQ(r.outcome.status, 0);
  EXPECT_EQ(r.outcome.out, clean.outcome.out);
  EXPECT_EQ(r.outcome.err, "");
  EXPECT_TRUE(r.png == clean.png);
  EXPECT_TRUE(r.tmpFiles.empty() && r.homeFiles.empty());
}

}  // namespace
