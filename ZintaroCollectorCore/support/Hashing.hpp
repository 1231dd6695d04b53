#pragma once
// Feeds values one after another into one hash, so records can key hashed containers.

#include <cstddef>
#include <functional>

namespace zintaro {

class Hasher {
public:
    template <class T>
    Hasher& combine(const T& value) {
        const size_t h = std::hash<T>{}(value);
        state_ ^= h + 0x9e3779b97f4a7c15ull + (state_ << 6) + (state_ >> 2);
        return *this;
    }
    size_t finalize() const { return state_; }

private:
    size_t state_ = 0;
};

}  // namespace zintaro
