// The tool's command line read into a value, and the run configuration set from it (arguments.h).

#include "cli/arguments.h"

#include <locale.h>
#include <stdlib.h>

#include <cstring>
#include <deque>
#include <utility>

#include "cutout/run_configuration.h"

namespace {

// Reads the tool's argument strings into one value and then copies that value into the run
// configuration's variables. parseArguments consumes the strings from the front and passes the two
// after --point to readPoint, which accepts or refuses them together. The caller's value is
// written only once the whole line is accepted, so configureRun belongs after a parse that
// returned no failure.
const char* const kUsage = "usage: tovalen-vision <input> <output.png> [--crop] [--point x y]";

// strtod in the C locale, whatever locale the process runs in.
double strtodC(const char* text, char** end) {
  // Made at the first call and kept for the life of the process. Under a locale with a decimal
  // comma, plain strtod would stop reading 0.5 at the point.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text, end, cLocale);
}

// A whole argument as a number: no leading blank, nothing left over after the conversion.
std::optional<double> parseNumber(const std::string& text) {
  // strtod skips leading white space by itself, so it has to be refused before the call.
  if (text.empty() || std::strchr(" \t\n\v\f\r", text[0]) != nullptr) return std::nullopt;
  char* end = nullptr;
  const double value = strtodC(text.c_str(), &end);
  // For "0.5x" the conversion stops at the x, short of the end, and the text is refused.
  if (end == nullptr || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// strtod also reads "nan" and "inf"; NaN fails both comparisons, so neither gets through as a
// coordinate.
bool inUnitRange(double value) { return value >= 0.0 && value <= 1.0; }

}  // namespace

std::optional<NormalisedPoint> readPoint(const std::string& xText, const std::string& yText) {
  const std::optional<double> x = parseNumber(xText);
  const std::optional<double> y = parseNumber(yText);
  if (!x || !y || !inUnitRange(*x) || !inUnitRange(*y)) return std::nullopt;
  return NormalisedPoint{*x, *y};
}

std::optional<Failure> parseArguments(const std::vector<std::string>& argList,
                                      ToolArguments* parsed) {
  std::deque<std::string> args(argList.begin(), argList.end());
  if (args.size() < 2) return Failure{kStatusFailed, kUsage};

  ToolArguments read;
  read.input = args.front();
  args.pop_front();
  read.output = args.front();
  args.pop_front();

  while (!args.empty()) {
    const std::string a = args.front();
    args.pop_front();
    if (a == "--crop") {
      read.crop = true;
      continue;
    }
    // The two values are looked at in place and removed only when accepted. With fewer than two
    // left, or a refused pair, control falls to the failure below, which names --point and not the
    // bad value.
    if (a == "--point" && args.size() >= 2) {
      if (const std::optional<NormalisedPoint> given = readPoint(args[0], args[1])) {
        read.point = given;
        args.pop_front();
        args.pop_front();
        continue;
      }
    }
    return Failure{kStatusFailed, kUnknownArgument + a};
  }
  *parsed = std::move(read);
  return std::nullopt;
}

void configureRun(const ToolArguments& arguments) {
  input = platform::fileUrlWithPath(arguments.input);
  output = platform::fileUrlWithPath(arguments.output);
  crop = arguments.crop;
  point = arguments.point;
}
