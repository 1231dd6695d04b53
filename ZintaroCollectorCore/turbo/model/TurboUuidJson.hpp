#pragma once
// Lists of identifiers as the turbo tables store them: a JSON array of uppercase UUID strings.

#include <vector>

#include "support/Json.hpp"
#include "support/Uuid.hpp"

namespace zintaro {

inline Json uuidArray(const std::vector<Uuid>& ids) {
    Json out = Json::array();
    for (const auto& id : ids) out.push_back(id.uppercaseString());
    return out;
}

inline std::vector<Uuid> readUuidArray(const Json& json) {
    if (!json.is_array()) throw JsonError("not an array");
    std::vector<Uuid> out;
    for (const auto& item : json) {
        if (!item.is_string()) throw JsonError("not a string");
        auto id = Uuid::parse(item.get<std::string>());
        if (!id) throw JsonError("not a UUID");
        out.push_back(*id);
    }
    return out;
}

}  // namespace zintaro
