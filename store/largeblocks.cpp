#include "store/largeblocks.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace LargeBlocks {

namespace {

std::atomic<std::size_t> g_mapped {0};
std::atomic<std::size_t> g_madeReady {0};

#ifdef Q_OS_LINUX
// A mapping of exactly kHugeBlockBytes at a kHugeBlockBytes boundary: a
// mapping twice as large, its ends cut off.
void *mapAligned()
{
    const std::size_t span = 2 * kHugeBlockBytes;
    void *raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugeBlockBytes - 1) & ~(kHugeBlockBytes - 1);
    if (aligned > start)
        ::munmap(raw, aligned - start);
    const std::uintptr_t end = aligned + kHugeBlockBytes;
    if (start + span > end)
        ::munmap(reinterpret_cast<void *>(end), start + span - end);
    void *block = reinterpret_cast<void *>(aligned);
#ifdef MADV_HUGEPAGE
    // Advice only: refused (huge pages switched off), the block is still
    // good memory.
    ::madvise(block, kHugeBlockBytes, MADV_HUGEPAGE);
#endif
    return block;
}

// The next block, made ready by a thread of its own while the one taken
// before is being filled, as long as a run of takes stands (TakingRun):
// mapped and its memory faulted in, so that the kernel clears it on another
// core instead of in the filling thread (where that clearing is most of
// what a large data set costs beyond its reading).
// At most one block is ready at a time; one nobody takes within kIdle goes
// back to the system, and the thread ends then, to start again at the next
// block wanted.
class Ahead
{
public:
    // The block made ready, or none; while a run of takes stands, the next
    // one is asked for.
    void *take()
    {
        std::lock_guard lock(m_mutex);
        void *block = std::exchange(m_ready, nullptr);
        if (m_runs == 0)
            return block;
        m_wanted = true;
        if (!m_running) {
            // No thread to be had (the system's limit reached): blocks are
            // made where they are taken, as without this.
            try {
                std::thread([this] { run(); }).detach();
                m_running = true;
            } catch (const std::system_error &) {
                m_wanted = false;
            }
        } else {
            m_changed.notify_one();
        }
        return block;
    }

    void beginRun()
    {
        std::lock_guard lock(m_mutex);
        ++m_runs;
    }

    // At the end of the last run standing the ready block goes back at
    // once; one being made goes back once made (run()).
    void endRun()
    {
        void *block = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (--m_runs > 0)
                return;
            block = std::exchange(m_ready, nullptr);
            m_wanted = false;
        }
        release(block, kHugeBlockBytes);
    }

    std::size_t readyCount()
    {
        std::lock_guard lock(m_mutex);
        return m_ready ? 1 : 0;
    }

private:
    static constexpr auto kIdle = std::chrono::seconds(1);

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_wanted && !m_ready) {
                m_wanted = false;
                lock.unlock();
                void *block = mapAligned();
                if (block) {
                    // One write a small page: with a huge page the first
                    // makes it whole, the rest are plain stores.
                    auto *bytes = static_cast<volatile char *>(block);
                    for (std::size_t at = 0; at < kHugeBlockBytes; at += 4096)
                        bytes[at] = 0;
                }
                lock.lock();
                if (block)
                    g_madeReady.fetch_add(1, std::memory_order_relaxed);
                if (m_runs == 0) {
                    // The run it was made for ended meanwhile.
                    lock.unlock();
                    release(block, kHugeBlockBytes);
                    lock.lock();
                    continue;
                }
                m_ready = block;
                continue;
            }
            if (!m_changed.wait_for(lock, kIdle, [this] { return m_wanted && !m_ready; })) {
                if (m_ready)
                    release(std::exchange(m_ready, nullptr), kHugeBlockBytes);
                m_running = false;
                return;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    void *m_ready = nullptr;
    bool m_wanted = false;
    bool m_running = false;
    int m_runs = 0; // of takes (TakingRun) standing
};

// Never destroyed: its thread may outlive every static object.
Ahead &ahead()
{
    static Ahead *const made = new Ahead;
    return *made;
}
#endif

} // namespace

void *take(std::size_t bytes)
{
#ifdef Q_OS_LINUX
    if (bytes == kHugeBlockBytes) {
        void *block = ahead().take();
        if (!block)
            block = mapAligned();
        if (!block)
            throw std::bad_alloc();
        g_mapped.fetch_add(1, std::memory_order_relaxed);
        return block;
    }
#endif
    return ::operator new(bytes);
}

TakingRun::TakingRun()
{
#ifdef Q_OS_LINUX
    ahead().beginRun();
#endif
}

TakingRun::~TakingRun()
{
#ifdef Q_OS_LINUX
    ahead().endRun();
#endif
}

void release(void *block, std::size_t bytes) noexcept
{
    if (!block)
        return;
#ifdef Q_OS_LINUX
    if (bytes == kHugeBlockBytes) {
        ::munmap(block, kHugeBlockBytes);
        return;
    }
#endif
    ::operator delete(block);
}

std::size_t mappedCount() noexcept
{
    return g_mapped.load(std::memory_order_relaxed);
}

std::size_t readyCount() noexcept
{
#ifdef Q_OS_LINUX
    return ahead().readyCount();
#else
    return 0;
#endif
}

std::size_t madeReadyCount() noexcept
{
    return g_madeReady.load(std::memory_order_relaxed);
}

} // namespace LargeBlocks
