#include "platform/imaging/vips_support.h"

#include <vips/vips.h>
// After vips.h, which it needs.
#include <vips/vector.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <vector>

namespace platform::vips_support {
namespace {

std::mutex warningMutex;
std::string lastWarning;  // guarded by warningMutex

void keepWarning(const char* domain, const char* message) {
  std::string text;
  if (domain && *domain) text = std::string(domain) + ": ";
  if (message) text += message;
  std::lock_guard<std::mutex> lock(warningMutex);
  lastWarning = text.substr(0, 1000);
}

// Every GLib message of the process comes here instead of going to standard error: the tool
// writes nothing there but its own one line. Warnings are kept so that an error without text
// of its own can still say what libvips noticed.
void captureLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    keepWarning(domain, message);
  }
}

GLogWriterOutput captureStructuredLog(GLogLevelFlags level, const GLogField* fields, gsize count,
                                      gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    const char* domain = nullptr;
    const char* message = nullptr;
    for (gsize i = 0; i < count; ++i) {
      if (fields[i].length >= 0) continue;  // only the text fields are of use here
      const std::string key = fields[i].key;
      if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
      if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
    keepWarning(domain, message);
  }
  return G_LOG_WRITER_HANDLED;
}

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// "VipsJpeg: ", "jpegload_source: ", "VIPS: " name the library part that spoke, which means
// nothing to a user.
std::string withoutLibraryPrefix(const std::string& line) {
  const auto colon = line.find(": ");
  if (colon == std::string::npos || colon == 0) return line;
  const bool identifier =
      std::all_of(line.begin(), line.begin() + static_cast<long>(colon), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
      });
  return identifier ? trim(line.substr(colon + 2)) : line;
}

}  // namespace

std::string oneLine(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = withoutLibraryPrefix(trim(line));
    if (line.empty()) continue;
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) continue;
    lines.push_back(line);
  }
  std::string joined;
  for (const std::string& l : lines) {
    if (!joined.empty()) joined += "; ";
    joined += l;
  }
  return joined;
}

bool start(std::string* error) {
  static std::once_flag once;
  static bool started = false;
  static std::string failure;
  std::call_once(once, [] {
    // The handlers go in first: loading the libvips modules can already warn.
    g_log_set_writer_func(captureStructuredLog, nullptr, nullptr);
    g_log_set_default_handler(captureLog, nullptr);
    if (VIPS_INIT("tovalen-vision") != 0) {
      char* text = vips_error_buffer_copy();
      failure = oneLine(text ? text : "");
      g_free(text);
      if (failure.empty()) failure = "the imaging library could not start";
      return;
    }
    // What libvips' own variables (VIPS_BLOCK_UNTRUSTED, VIPS_PROFILE, VIPS_LEAK,
    // VIPS_NOVECTOR, VIPS_CONCURRENCY) would otherwise choose.
    vips_block_untrusted_set(TRUE);
    vips_profile_set(FALSE);
    vips_leak_set(FALSE);
    vips_cache_set_max(0);
    // ORC compiles its vector code into a file it creates in the home or temporary folder;
    // the tool touches no file but its input, its output and the model.
    vips_vector_set_enabled(FALSE);
    // libvips only decodes here, with one worker: with several, a sequential loader's failure
    // under load was sometimes lost and a truncated PNG came back as a whole picture.
    vips_concurrency_set(1);
    started = true;
  });
  if (!started && error) *error = failure;
  return started;
}

void clearMessages() {
  vips_error_clear();
  std::lock_guard<std::mutex> lock(warningMutex);
  lastWarning.clear();
}

std::string takeMessages() {
  char* text = vips_error_buffer_copy();
  std::string result = oneLine(text ? text : "");
  g_free(text);
  if (result.empty()) {
    std::lock_guard<std::mutex> lock(warningMutex);
    result = oneLine(lastWarning);
    lastWarning.clear();
  }
  return result;
}

}  // namespace platform::vips_support
