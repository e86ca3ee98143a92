// The cut-out as a local HTTP service: its configuration, the requests it answers (POST /cutout,
// GET /health, GET / with the page to try it in a browser), the query read into the cut-out's
// options as the batch reads its own, and the run of the service from its URL on standard
// output to its stop on SIGTERM or SIGINT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cutout/outcome.h"
#include "cutout/picture_cutout.h"

// What the service's command line says (cli/server_arguments.h).
struct ServiceConfiguration {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: a free port
  // Pictures cut out at once, and requests held waiting beside them; beyond both a request is
  // answered 503. Their bodies are all the service holds.
  unsigned workers = 3;
  unsigned queue = 6;
  std::uint64_t maxBodyBytes = 50'000'000;
  // How long a client may be silent while it sends its request or reads the answer.
  unsigned timeoutSeconds = 30;
};

// The query of POST /cutout read into the cut-out's options, in order, a later value replacing
// an earlier one: crop=1|0, point=X,Y (the tool's --point), format and background (the batch's
// --format and --background, named without the hyphens), mask=1|0. The failure names the
// refused option as the batch would.
std::optional<Failure> readCutoutQuery(
    const std::vector<std::pair<std::string, std::string>>& query, CutoutOptions* options);

// The HTTP status for a failed cut-out: 400 for a picture that cannot be read, 413 for one too
// large, 422 for no subject (at the point), 503 when memory ran short, 500 for a fault of the
// service itself.
int httpStatusOf(const Failure& failure);

// Runs the service: listens as configured (the models loaded and checked before), prints its
// URL as the first line on standard output and one line per request on standard error, until
// SIGTERM or SIGINT (held back with holdStops before any thread starts); then answers the
// requests in progress and returns 0. A service that cannot listen ends the process with
// status 1 and the reason.
int runService(const ServiceConfiguration& service);
