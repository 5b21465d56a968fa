#pragma once

#include <cstddef>

// Memory for the large blocks a data set keeps its records and values in.
//
// A block of kHugeBlockBytes is, on Linux, mapped on its own at a 2 MiB
// boundary and advised to be backed by one huge page: the kernel then makes
// one page-table entry for it instead of 512. Where fresh memory is dear to
// touch (virtual machines that shadow or trap page-table updates, where a
// 4 KiB page first touched costs some microseconds), that is most of what
// filling a large data set costs beyond reading it. Where huge pages are off
// or none is free, the kernel backs the block with small pages as usual.
// While a run of takes stands (TakingRun), each such block taken has the
// next one made ready (mapped and its memory touched) on a thread of its
// own, so that the kernel clears it while the taker fills the one it has; a
// ready block nobody takes within a second goes back to the system. Smaller
// blocks, and every block elsewhere, are plain operator new.
namespace LargeBlocks {

constexpr std::size_t kHugeBlockBytes = std::size_t(2) << 20;

// bytes of memory aligned for any object; throws std::bad_alloc when there
// is none. Give it back with release() and the same size.
void *take(std::size_t bytes);
void release(void *block, std::size_t bytes) noexcept;
// Stands while a caller takes many large blocks in a row (a load reading
// its rows): only then does each block taken have the next one made ready.
// When the last run standing ends, a block made ready for it goes back at
// once, rather than being held unused while the data set is at its
// largest; takes outside a run have nothing made ready behind them.
class TakingRun
{
public:
    TakingRun();
    ~TakingRun();
    TakingRun(const TakingRun &) = delete;
    TakingRun &operator=(const TakingRun &) = delete;
};

// How many blocks have been mapped on their own so far (tests count them).
std::size_t mappedCount() noexcept;
// How many blocks lie made ready for the next take (0 or 1), and how many
// have been made ready so far (tests).
std::size_t readyCount() noexcept;
std::size_t madeReadyCount() noexcept;

} // namespace LargeBlocks
