#pragma once

#include <string>

// An outcome other than success: the exit status and the message the tool ends with.
struct Failure {
  int status;
  std::string message;
};

// Ends the process: one message line on standard error, then exit with the status.
[[noreturn]] void fail(int status, const std::string& message);
