#include "recognition/ProductNameSanitizer.hpp"

#include <unicode/uchar.h>

#include "support/Text.hpp"

namespace zintaro {

std::string ProductNameSanitizer::singleLine(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const auto& character : text::graphemes(name)) {
        auto scalars = text::toUtf32(character);
        // A cluster is white space when its first scalar is (a CR LF pair included).
        if (!scalars.empty() && u_isUWhiteSpace(static_cast<UChar32>(scalars.front()))) continue;
        out += character;
    }
    return out;
}

}  // namespace zintaro
