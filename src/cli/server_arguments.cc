// The service's command line (server_arguments.h).

#include "cli/server_arguments.h"

#ifndef TOVALEN_VERSION
#error "the build names the version"
#endif

// Turns the service's command line into either a text to print or a filled ServiceConfiguration.
// The program calls serverInformation first and stops there when it returns a text; otherwise
// readServerArguments walks the same arguments again and stores the checked values. Both passes
// use takesValue to tell an option from its value, and numbers go through parseCount, so signs,
// blanks and out-of-range values are refused alike.
const char* const kServerUsage =
    "usage: tovalen-vision-server [--listen HOST:PORT] [--workers N] [--queue N] "
    "[--max-body MB] [--timeout SECONDS]";

namespace {

// The defaults quoted here are plain text repeating those in ServiceConfiguration, so a change to
// either needs the other.
const char* const kHelp =
    "Serves the cut-out over HTTP/1.1: POST a picture to /cutout (the body, or the field\n"
    "file of a multipart/form-data form) for the cut-out, as tovalen-vision would make it,\n"
    "with its report line in the X-Cutout-Report header. Query options: crop=1,\n"
    "point=X,Y, format=png|webp|jpeg, background=%23rrggbb, mask=1. GET / is a page to\n"
    "try it in a browser, GET /health says whether it runs. The first line on standard\n"
    "output is the URL it listens on; standard error has one line per request.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT  where to listen (default 127.0.0.1:8080; port 0: a free one)\n"
    "  --workers N         pictures cut out at once (default 3)\n"
    "  --queue N           pictures held waiting beside them, beyond which a request is\n"
    "                      answered 503 (default twice the workers)\n"
    "  --max-body MB       the largest request body taken, in megabytes (default 50)\n"
    "  --timeout SECONDS   how long a client may be silent while it sends its request or\n"
    "                      reads the answer (default 30)\n"
    "  --help              print this and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "SIGTERM or SIGINT: the requests in progress are answered, then the service exits with\n"
    "status 0. See tovalen-vision-server(1).\n";

// An option missing from this list is refused as unknown, even if readServerArguments has a branch
// for it.
bool takesValue(const std::string& a) {
  return a == "--listen" || a == "--workers" || a == "--queue" || a == "--max-body" ||
         a == "--timeout";
}

// A whole number of decimal digits from `least` to `most`, no sign, no blank.
std::optional<unsigned> parseCount(const std::string& text, unsigned least, unsigned most) {
  // Nine digits give at most 999999999, which fits 32 bits, so the sum below cannot overflow.
  // Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value < least || value > most) return std::nullopt;
  return static_cast<unsigned>(value);
}

// HOST:PORT, the host an IPv6 address in brackets or anything without a colon.
bool parseListen(const std::string& text, std::string* host, int* port) {
  // The last colon separates the port, so [::1]:8080 splits into [::1] and 8080.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
  } else if (h.find(':') != std::string::npos) {
    // Without brackets, ::1:8080 would leave ::1 as the host, where the port's start is ambiguous.
    return false;
  }
  const std::optional<unsigned> p = parseCount(text.substr(colon + 1), 0, 65535);
  // The outputs are set only after both halves pass, so a refused text leaves host and port as
  // they were. The brackets stay in the host.
  if (!p) return false;
  *host = h;
  *port = static_cast<int>(*p);
  return true;
}

}  // namespace

std::optional<std::string> serverInformation(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help") return std::string(kServerUsage) + "\n\n" + kHelp;
    if (args[i] == "--version") {
      return std::string("tovalen-vision-server ") + TOVALEN_VERSION + "\n";
    }
    // Steps over the value, so in "--listen --help" the second word is not a request for help;
    // readServerArguments then refuses it as an address.
    if (takesValue(args[i])) ++i;
  }
  return std::nullopt;
}

std::optional<Failure> readServerArguments(const std::vector<std::string>& args,
                                           ServiceConfiguration* service) {
  *service = ServiceConfiguration{};
  // Kept apart from the configuration because the default depends on the worker count, which a
  // later option may still change.
  std::optional<unsigned> queue;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!takesValue(a)) return Failure{kStatusFailed, kUnknownArgument + a};
    const bool given = i + 1 < args.size();
    // A missing value becomes an empty string, and the refusal then leaves out its ", not ..."
    // part.
    const std::string value = given ? args[++i] : std::string();
    const auto refused = [&](const std::string& wanted) {
      return Failure{
          kStatusFailed,
          a + " needs " + wanted + (given && !value.empty() ? ", not " + value : std::string())};
    };
    if (a == "--listen") {
      if (!given || !parseListen(value, &service->host, &service->port)) {
        return refused("HOST:PORT (a port from 0 to 65535)");
      }
    } else if (a == "--workers") {
      const auto n = parseCount(value, 1, 64);
      if (!given || !n) return refused("a whole number from 1 to 64");
      service->workers = *n;
    } else if (a == "--queue") {
      const auto n = parseCount(value, 0, 1024);
      if (!given || !n) return refused("a whole number from 0 to 1024");
      queue = *n;
    } else if (a == "--max-body") {
      const auto n = parseCount(value, 1, 4096);
      if (!given || !n) return refused("a whole number of megabytes from 1 to 4096");
      // Megabytes are decimal: 50 gives 50000000 bytes. The product is computed in 64 bits.
      service->maxBodyBytes = std::uint64_t{*n} * 1'000'000;
    } else {
      // Only --timeout is left here; another option added to takesValue needs its own branch
      // above, or it would set the timeout.
      const auto n = parseCount(value, 1, 3600);
      if (!given || !n) return refused("a whole number of seconds from 1 to 3600");
      service->timeoutSeconds = *n;
    }
  }
  // With --workers 5 alone the queue is 10; an explicit --queue 0 is kept, since the optional then
  // holds a value.
  service->queue = queue ? *queue : 2 * service->workers;
  return std::nullopt;
}
