#include "support/PixelBufferPool.hpp"

namespace zintaro {

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(size_t spareLimit) {
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(spareLimit));
}

std::shared_ptr<std::vector<uint8_t>> PixelBufferPool::acquire(size_t bytes) {
    std::unique_ptr<std::vector<uint8_t>> buffer;
    {
        std::lock_guard lock(mutex_);
        // A buffer of another size (the window was resized) is of no further use.
        while (!spares_.empty() && !buffer) {
            buffer = std::move(spares_.back());
            spares_.pop_back();
            if (buffer->size() != bytes) buffer.reset();
        }
    }
    if (!buffer) buffer = std::make_unique<std::vector<uint8_t>>(bytes);
    std::weak_ptr<PixelBufferPool> pool = weak_from_this();
    return std::shared_ptr<std::vector<uint8_t>>(buffer.release(), [pool](std::vector<uint8_t>* released) {
        if (auto owner = pool.lock())
            owner->giveBack(released);
        else
            delete released;
    });
}

void PixelBufferPool::giveBack(std::vector<uint8_t>* buffer) {
    std::unique_ptr<std::vector<uint8_t>> owned(buffer);
    std::lock_guard lock(mutex_);
    if (spares_.size() < spareLimit_) spares_.push_back(std::move(owned));
}

size_t PixelBufferPool::spareCount() const {
    std::lock_guard lock(mutex_);
    return spares_.size();
}

}  // namespace zintaro
