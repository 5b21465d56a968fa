#pragma once

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Ends the test program with a message when a step it guards has not come
// back in time: a step that would otherwise hang (a job that ignores its
// Cancel inside a nested event loop, say) fails clearly instead of running
// into the test runner's time-out. Disarmed when it goes out of scope.
class Deadline
{
public:
    Deadline(int ms, const char *what)
        : m_what(what)
    {
        m_thread = std::thread([this, ms] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_done; }))
                qFatal("Deadline passed (%d ms): %s", ms, m_what.constData());
        });
    }
    ~Deadline()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

private:
    QByteArray m_what;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};
