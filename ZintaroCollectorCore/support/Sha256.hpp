#pragma once
#include <string>
#include <string_view>

namespace zintaro {

// Lower-case hexadecimal SHA-256 of the bytes (the content names of pictures).
std::string sha256Hex(std::string_view bytes);

}  // namespace zintaro
