#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

// A named pipe put where the program expects one of its files, with a
// writer on its own thread that feeds whoever opens it for reading: first
// head, then filler again and again until the reader closes it, cap bytes
// have gone, or the feeder is stopped. It counts what the reader took, so
// that a test can tell whether the program opened the pipe at all and how
// much it read, without ever waiting on a program that hangs on the pipe.
// (A reader that opens a pipe with no writer waits forever; this writer
// keeps trying to open its end until it is stopped, or until something
// else than a pipe is found at the path.)
class FifoFeeder
{
public:
    static constexpr qint64 kCap = 8 * 1024 * 1024;

    // Makes the pipe at path (nothing may be there) and starts the writer.
    FifoFeeder(const QString &path, const QByteArray &head, const QByteArray &filler = {});
    // Stops the writer and removes the pipe.
    ~FifoFeeder();
    FifoFeeder(const FifoFeeder &) = delete;
    FifoFeeder &operator=(const FifoFeeder &) = delete;

    bool isValid() const { return m_valid; }
    // How often a reader opened the pipe, and the bytes it took.
    int opens() const { return m_opens.load(); }
    qint64 bytesTaken() const { return m_taken.load(); }
    // Stops the writer; what was counted stays.
    void stop();

private:
    void run();

    QString m_path;
    QByteArray m_head;
    QByteArray m_filler;
    bool m_valid = false;
    std::atomic_bool m_stop {false};
    std::atomic_int m_opens {0};
    std::atomic<qint64> m_taken {0};
    std::thread m_thread;
};
