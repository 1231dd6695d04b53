#include "support/Json.hpp"

namespace zintaro {

std::string dumpCompact(const Json& value, bool escapeSlashes) {
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!escapeSlashes || text.find('/') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/') out += "\\/";
        else out.push_back(c);
    }
    return out;
}

Json parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw JsonError(std::string("malformed JSON: ") + e.what());
    }
}

static const Json& member(const Json& object, const char* key) {
    if (!object.is_object()) throw JsonError("expected a JSON object");
    auto it = object.find(key);
    if (it == object.end()) throw JsonError(std::string("missing member \"") + key + "\"");
    return *it;
}

double requireNumber(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_number()) throw JsonError(std::string("member \"") + key + "\" is not a number");
    return value.get<double>();
}

std::string requireString(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_string()) throw JsonError(std::string("member \"") + key + "\" is not a string");
    return value.get<std::string>();
}

bool requireBool(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_boolean()) throw JsonError(std::string("member \"") + key + "\" is not a Boolean");
    return value.get<bool>();
}

}  // namespace zintaro
