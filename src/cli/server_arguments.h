// The service's command line: where it listens, how many pictures it cuts out at once and holds
// waiting, the largest body it takes and how long a client may stay silent; and what --help and
// --version print.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/service.h"
#include "cutout/outcome.h"

// The service's usage line.
extern const char* const kServerUsage;

// What --help or --version print on standard output, when one of them is among the arguments
// (not as the value of another option); the service then does nothing else.
std::optional<std::string> serverInformation(const std::vector<std::string>& args);

// Fills `service` from the arguments after the program name: the defaults, then the options in
// order (a later one replaces an earlier one). Refuses an unknown option or a bad value.
std::optional<Failure> readServerArguments(const std::vector<std::string>& args,
                                           ServiceConfiguration* service);
