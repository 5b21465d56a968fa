#pragma once

#include <atomic>

// A job's Cancel, seen inside one long step. A job checks its dialog's
// `failed` flag between its items (messages, files); one item can take long
// on its own: the copy of a video of several gigabytes, the thousands of
// pages of one very long message. The steps every job passes through for
// such work (copying an attachment file, chunk by chunk; painting a
// document, page by page) look at the stop flag of the job their thread
// works for at each bounded piece of work, and stop the job there as its
// own checks do: by throwing kJobStopped, the integer the job's run catches.
//
// A job names its flag (its ProgressForm's `failed`) for each thread it
// works on, with a JobStopScope around that thread's work. Outside any
// scope (printing, the views) nothing is ever stopped.

// What a step that sees its job stopped throws; every job's run catches
// integers as its own Cancel.
inline constexpr int kJobStopped = -1;

class JobStopScope
{
public:
    explicit JobStopScope(const std::atomic_bool &stop);
    ~JobStopScope();
    JobStopScope(const JobStopScope &) = delete;
    JobStopScope &operator=(const JobStopScope &) = delete;

private:
    const std::atomic_bool *m_previous;
};

// Whether the job the calling thread works for is to stop.
bool jobStopRequested();
// Throws kJobStopped when it is.
void throwIfJobStopped();
