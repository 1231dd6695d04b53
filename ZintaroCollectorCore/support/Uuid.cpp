#include "support/Uuid.hpp"

#include <openssl/rand.h>
#include <openssl/evp.h>

#include <random>
#include <stdexcept>

namespace zintaro {

Uuid Uuid::random() {
    Uuid id;
    if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
        std::random_device rd;
        for (auto& b : id.bytes) b = static_cast<uint8_t>(rd());
    }
    id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid id;
    size_t byte = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes[byte++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return id;
}

Uuid Uuid::nameBased(const Uuid& nameSpace, std::string_view name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, nameSpace.bytes.data(), nameSpace.bytes.size());
    EVP_DigestUpdate(ctx, name.data(), name.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    Uuid id;
    std::copy(digest, digest + 16, id.bytes.begin());
    id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x50);
    id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

static std::string format(const Uuid& id, const char* digits) {
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[id.bytes[i] >> 4]);
        out.push_back(digits[id.bytes[i] & 0x0F]);
    }
    return out;
}

std::string Uuid::uppercaseString() const { return format(*this, "0123456789ABCDEF"); }
std::string Uuid::lowercaseString() const { return format(*this, "0123456789abcdef"); }

bool Uuid::isNil() const {
    for (auto b : bytes)
        if (b) return false;
    return true;
}

}  // namespace zintaro

size_t std::hash<zintaro::Uuid>::operator()(const zintaro::Uuid& id) const noexcept {
    size_t h = 1469598103934665603ull;
    for (auto b : id.bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}
