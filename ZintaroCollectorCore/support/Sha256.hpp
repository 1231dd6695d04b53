#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace zintaro {

// SHA-256 over bytes given piece by piece (an image row by row, say), without joining them.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // Lower-case hexadecimal digest; the hash takes no more bytes afterwards.
    std::string hexDigest();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal SHA-256 of the bytes (the content names of pictures).
std::string sha256Hex(std::string_view bytes);

}  // namespace zintaro
