#pragma once

#include <string>

// Ends the process: one message line on standard error, then exit with the status.
[[noreturn]] void fail(int status, const std::string& message);
