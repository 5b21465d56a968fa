#include "store/largeblocks.h"

#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <new>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#endif

namespace LargeBlocks {

namespace {

std::atomic<std::size_t> g_mapped {0};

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
#endif

} // namespace

void *take(std::size_t bytes)
{
#ifdef Q_OS_LINUX
    if (bytes == kHugeBlockBytes) {
        void *block = mapAligned();
        if (!block)
            throw std::bad_alloc();
        g_mapped.fetch_add(1, std::memory_order_relaxed);
        return block;
    }
#endif
    return ::operator new(bytes);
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

} // namespace LargeBlocks
