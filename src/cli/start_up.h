// The start both programs share once their command line is read: the installed models checked
// for, the imaging services started on the one thread before any picture is opened. Every
// failure ends the process with its status (cutout/outcome.h).
#pragma once

// `namingTheFile`: a missing model is reported by which file is missing and what installs it
// (the batch), rather than by the tool's message.
void startUp(bool namingTheFile = false);
