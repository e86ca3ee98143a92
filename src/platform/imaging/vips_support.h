// What the imaging code shares about libvips: its one start in the process, and its error log
// and warnings turned into one-line messages.
#pragma once

#include <string>

namespace platform::vips_support {

// Starts libvips once per process, whichever thread asks first: GLib messages are captured
// instead of printed, the loaders that libvips does not trust with hostile input are blocked,
// the operation cache and ORC's vector code are off, and libvips works with one worker. Returns
// false (with a one-line reason) when libvips cannot start.
bool start(std::string* error);

// Empties the libvips error log and the captured warnings before a call.
void clearMessages();

// The libvips error log as one line (copied and cleared), or, when the log is empty, the last
// warning libvips gave since clearMessages. Library prefixes such as "VipsJpeg: " are removed
// and repeated lines are dropped. Empty when there is nothing to say.
std::string takeMessages();

// Joins multi-line library text into one line: lines are trimmed, identifier-like prefixes
// ("VipsForeignLoad: ") removed, duplicates dropped, the rest joined with "; ".
std::string oneLine(const std::string& text);

}  // namespace platform::vips_support
