#pragma once
// JSON over nlohmann-json. Objects keep their keys sorted (std::map), so every dump is in
// ascending key order at every level; doubles are written in their shortest round-trip form.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zintaro {

using Json = nlohmann::json;

// Compact form (no spaces or line breaks), keys ascending. With escapeSlashes, every "/"
// is written as "\/" (a slash can only stand inside a string in JSON text).
std::string dumpCompact(const Json& value, bool escapeSlashes = false);

// Parses text; throws JsonError with a readable message on malformed input.
Json parseJson(std::string_view text);

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Typed member access that throws JsonError naming the member when it is missing or of
// another type.
double requireNumber(const Json& object, const char* key);
std::string requireString(const Json& object, const char* key);
bool requireBool(const Json& object, const char* key);

}  // namespace zintaro
