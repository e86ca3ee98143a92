// How a cut-out ends, for the tool and the batch alike: the exit statuses, the beginnings of
// the messages that say why, the failure that carries both, and the one way a program ends on
// a failure. Every status and message prefix of the two programs is named here.
#pragma once

#include <string>

// The exit statuses other than 0 (success).
inline constexpr int kStatusFailed = 1;     // a picture or a list unread, a result unwritten,
                                            // a command line refused
inline constexpr int kStatusNoSubject = 2;  // the picture has no subject
inline constexpr int kStatusNoSubjectAtPoint = 3;   // --point lies on no subject
inline constexpr int kStatusUnsupportedSystem = 4;  // the system lacks the segmentation service

// The messages' beginnings, each followed by the reason.
inline const std::string kReadFailed = "couldn't read the image: ";
inline const std::string kCutOutFailed = "couldn't cut out the subject: ";
inline const std::string kWriteFailed = "couldn't write the result: ";
inline const std::string kReadFolderFailed = "couldn't read the folder: ";
inline const std::string kReadListFailed = "couldn't read the list: ";
inline const std::string kUnknownArgument = "unknown argument ";

// The messages that are whole as they stand.
inline const std::string kNoSubject = "no subject found";
inline const std::string kNoSubjectAtPoint = "no subject at that point";
inline const std::string kUnsupportedSystem = "needs macOS 14 or later";
// The batch's message for the same, followed by which model file is missing and what installs
// it.
inline const std::string kModelNotInstalled = "the segmentation model is not installed: ";

// What a failed cut-out ran into, finer than its exit status, for the callers that answer each
// in a way of their own (the service's HTTP statuses, the library's callers): a picture that
// cannot be read (or a bad option) is the caller's to mend, a picture refused for its size from
// its header, no subject, memory that could not be had, or a fault of the program itself (a
// model that cannot be loaded, a result that cannot be written).
enum class FailureCause {
  BadInput,
  PictureTooLarge,
  NoSubject,
  NoSubjectAtPoint,
  OutOfMemory,
  Internal,
};

// An outcome other than success: the exit status and the message the tool ends with.
struct Failure {
  int status;
  std::string message;
  FailureCause cause = FailureCause::BadInput;
};

// Ends the process: one message line on standard error, then exit with the status.
[[noreturn]] void fail(int status, const std::string& message);
