/*
 * Keeps each thread's current job stop flag; a scope installs its own and restores the previous
 * one on exit, so scopes nest.
 */
#include "store/jobstop.h"

namespace {
thread_local const std::atomic_bool *t_stop = nullptr;
} // namespace

JobStopScope::JobStopScope(const std::atomic_bool &stop)
    : m_previous(t_stop)
{
    t_stop = &stop;
}

JobStopScope::~JobStopScope()
{
    t_stop = m_previous;
}

bool jobStopRequested()
{
    const std::atomic_bool *stop = t_stop;
    // Null outside any scope, so nothing stops there.
    return stop && stop->load();
}

void throwIfJobStopped()
{
    if (jobStopRequested())
        throw kJobStopped;
}
