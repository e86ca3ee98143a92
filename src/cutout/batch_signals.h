// The batch's stops: SIGINT and SIGTERM held back from every thread but one of the batch's own,
// which notes them; a reader of the report that goes away (SIGPIPE ignored, noticed at the next
// line); and the end of the process by the signal that stopped it.
#pragma once

// SIGINT and SIGTERM are held back in this thread and every thread it starts from now on, for
// the batch to take when it runs. Call it first, before any other thread starts.
void holdStops();

// Starts the thread that takes SIGINT and SIGTERM when they come, and ignores SIGPIPE.
void watchStops();

// True once a stop came: a signal, or the report's reader gone.
bool stopping();

// The report's reader is gone: the batch stops as it would on SIGPIPE.
void stopForLostReader();

// Ends the process by the signal that stopped the batch.
[[noreturn]] void endBySignal();
