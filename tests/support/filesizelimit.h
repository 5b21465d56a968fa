#pragma once

#include <csignal>

#include <sys/resource.h>

// A disk that takes no more, for as long as the object lives (or until
// lift): no file of this process may grow beyond the given number of bytes,
// and a write past it fails with EFBIG instead of ending the process
// (SIGXFSZ is ignored). A negative size leaves the limit as it was and only
// ignores the signal. Check active() after making it.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(long long bytes)
    {
        if (getrlimit(RLIMIT_FSIZE, &m_saved) != 0)
            return;
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_saved;
        if (bytes >= 0)
            limited.rlim_cur = rlim_t(bytes);
        m_active = setrlimit(RLIMIT_FSIZE, &limited) == 0;
        if (!m_active)
            std::signal(SIGXFSZ, m_oldHandler);
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    // Whether the limit is in force.
    bool active() const { return m_active; }
    // Puts the old limit and the signal's handling back.
    void lift()
    {
        if (!m_active)
            return;
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
        m_active = false;
    }

private:
    rlimit m_saved {};
    void (*m_oldHandler)(int) = SIG_DFL;
    bool m_active = false;
};
