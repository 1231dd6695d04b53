#pragma once
// Pixel buffers handed back for reuse once the last image holding one is gone. A capture
// fills a fresh buffer of megabytes many times a second; taking new memory from the system
// for each costs page faults on every page and a clearing pass the copy overwrites anyway.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zintaro {

class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    // Keeps at most `spareLimit` idle buffers; further ones are freed.
    static std::shared_ptr<PixelBufferPool> make(size_t spareLimit);

    // A buffer of exactly `bytes` bytes; a reused one keeps its old contents. Goes back to the
    // pool when the last owner lets go, even after the pool itself is gone (then it is freed).
    std::shared_ptr<std::vector<uint8_t>> acquire(size_t bytes);

    size_t spareCount() const;

private:
    explicit PixelBufferPool(size_t spareLimit) : spareLimit_(spareLimit) {}
    void giveBack(std::vector<uint8_t>* buffer);

    const size_t spareLimit_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> spares_;
};

}  // namespace zintaro
