#pragma once

// The termination requests of the desktop (SIGTERM when the session logs
// out, SIGHUP when its terminal goes, SIGINT for Ctrl+C) end the program as
// its own Exit does: the event loop ends and the main window is destroyed,
// which stops the adb server the program started. Without this they would
// kill the process on the spot and leave that server running.
//
// The handler only writes a byte to a pipe; the GUI thread reads it and
// raises the quit request (store/quitrequest.h): from then on no job, box,
// dialog or step of a chain starts, and an open box or dialog closes as by
// Cancel. It asks the event loop to quit once no job runs: a job's progress
// dialog is cancelled first (a job past its point of no return finishes),
// and the request stands until the loop that ends the program has ended,
// even when it comes before that loop runs (under the warning shown at
// start).
//
// Call once, after the application object exists and before its loop runs.
// False when the pipe or a handler could not be set up (the default
// behaviour stays then).
bool installQuitSignalHandlers();

// GUI thread: what a termination signal sets off, run at once (the
// handlers come here from their pipe).
void quitAsOnSignal();

// Tests only: the request forgotten and no longer retried. The caller
// also lets QCoreApplication::exec() run once, which is what makes later
// event loops run again after the quit.
void forgetQuitForTesting();
