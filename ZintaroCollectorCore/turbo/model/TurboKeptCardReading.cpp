#include "turbo/model/TurboKeptCardReading.hpp"

#include "turbo/model/TurboUuidJson.hpp"

#include <cstdint>
#include <string>

namespace zintaro {

namespace {

const Json& member(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) throw JsonError(std::string("missing ") + key);
    return object.at(key);
}

Uuid requireUuid(const Json& object, const char* key) {
    auto id = Uuid::parse(requireString(object, key));
    if (!id) throw JsonError(std::string("not a UUID: ") + key);
    return *id;
}

int64_t requireInt(const Json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_number_integer()) throw JsonError(std::string("not an integer: ") + key);
    return value.get<int64_t>();
}

const Json& requireArray(const Json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_array()) throw JsonError(std::string("not an array: ") + key);
    return value;
}

std::vector<Uuid> readIDs(const Json& object, const char* key) {
    try {
        return readUuidArray(member(object, key));
    } catch (const JsonError& error) {
        throw JsonError(std::string(error.what()) + " in " + key);
    }
}

Json lineJson(const RecognizedLine& line) {
    Json json{{"text", line.text},
              {"confidence", line.confidence},
              {"box", Json{{"x", line.box.x}, {"y", line.box.y}, {"width", line.box.width}, {"height", line.box.height}}},
              {"role", caseName(line.role)}};
    // Only when set, so readings kept before the mark existed read back as they were.
    if (line.struckThrough) json["struckThrough"] = true;
    return json;
}

RecognizedLine readLine(const Json& json) {
    RecognizedLine line;
    line.text = requireString(json, "text");
    line.confidence = requireNumber(json, "confidence");
    const auto& box = member(json, "box");
    line.box = {requireNumber(box, "x"), requireNumber(box, "y"), requireNumber(box, "width"),
                requireNumber(box, "height")};
    const auto role = requireString(json, "role");
    const auto known = recognizedLineRoleNamed(role);
    if (!known) throw JsonError("unknown line role");
    line.role = *known;
    if (json.contains("struckThrough")) {
        const auto& struck = json.at("struckThrough");
        if (!struck.is_boolean()) throw JsonError("not a boolean: struckThrough");
        line.struckThrough = struck.get<bool>();
    }
    return line;
}

Json proofJson(const TurboFieldConsensusProof& proof) {
    Json attempts = Json::array();
    for (const auto& a : proof.attempts)
        attempts.push_back(Json{{"sourceFrameID", a.sourceFrameID.uppercaseString()},
                                {"pixelRect", a.pixelRect.toJson()},
                                {"normalizedValue", a.normalizedValue}});
    Json json{{"field", rawValue(proof.field)},
              {"normalizedValue", proof.normalizedValue},
              {"agreeingSourceFrameIDs", uuidArray(proof.agreeingSourceFrameIDs)},
              {"attempts", std::move(attempts)}};
    // Without it a name settled on the surer reading would no longer pass validation at commit.
    if (const auto& o = proof.outvotedCharacter)
        json["outvotedCharacter"] = Json{{"sourceFrameID", o->sourceFrameID.uppercaseString()},
                                         {"confidence", o->confidence},
                                         {"surerConfidence", o->surerConfidence}};
    return json;
}

TurboFieldConsensusProof readProof(const Json& json) {
    TurboFieldConsensusProof proof;
    auto field = fromRawValue<TurboOCRField>(requireString(json, "field"));
    if (!field) throw JsonError("unknown field");
    proof.field = *field;
    proof.normalizedValue = requireString(json, "normalizedValue");
    proof.agreeingSourceFrameIDs = readIDs(json, "agreeingSourceFrameIDs");
    for (const auto& a : requireArray(json, "attempts"))
        proof.attempts.push_back({requireUuid(a, "sourceFrameID"), TurboPixelRect::fromJson(member(a, "pixelRect")),
                                  requireString(a, "normalizedValue")});
    if (json.contains("outvotedCharacter")) {
        const auto& o = json.at("outvotedCharacter");
        proof.outvotedCharacter =
            TurboOutvotedCharacter{requireUuid(o, "sourceFrameID"), requireNumber(o, "confidence"),
                                   requireNumber(o, "surerConfidence")};
    }
    return proof;
}

}  // namespace

Json TurboKeptCardReading::toJson() const {
    const auto& r = recognized;
    Json lines = Json::array();
    for (const auto& line : r.lines) lines.push_back(lineJson(line));
    Json proofs = Json::array();
    for (const auto& proof : r.fieldProofs) proofs.push_back(proofJson(proof));
    Json card{{"cardID", r.cardID.uppercaseString()},
              {"name", r.name},
              {"currentPriceCents", r.currentPriceCents},
              {"regularPriceCents", r.regularPriceCents ? Json(*r.regularPriceCents) : Json(nullptr)},
              {"salesRaw", r.salesRaw ? Json(*r.salesRaw) : Json(nullptr)},
              {"salesCount", r.salesCount ? Json(*r.salesCount) : Json(nullptr)},
              {"primaryCategory", r.category.primary},
              {"secondaryCategory", r.category.secondary},
              {"lines", std::move(lines)},
              {"agreeingSourceFrameIDs", uuidArray(r.agreeingSourceFrameIDs)},
              {"fieldProofs", std::move(proofs)}};
    return Json{{"recognized", std::move(card)},
                {"image", Json{{"relativePath", image.relativePath},
                               {"fingerprint", std::to_string(image.fingerprint)},
                               {"sourceCaptureID", image.sourceCaptureID.uppercaseString()}}}};
}

TurboKeptCardReading TurboKeptCardReading::fromJson(const Json& json) {
    TurboKeptCardReading reading;
    const auto& card = member(json, "recognized");
    auto& r = reading.recognized;
    r.cardID = requireUuid(card, "cardID");
    r.name = requireString(card, "name");
    r.currentPriceCents = requireInt(card, "currentPriceCents");
    if (!member(card, "regularPriceCents").is_null()) r.regularPriceCents = requireInt(card, "regularPriceCents");
    if (!member(card, "salesRaw").is_null()) r.salesRaw = requireString(card, "salesRaw");
    if (!member(card, "salesCount").is_null()) r.salesCount = requireInt(card, "salesCount");
    r.category.primary = requireString(card, "primaryCategory");
    r.category.secondary = requireString(card, "secondaryCategory");
    for (const auto& line : requireArray(card, "lines")) r.lines.push_back(readLine(line));
    r.agreeingSourceFrameIDs = readIDs(card, "agreeingSourceFrameIDs");
    for (const auto& proof : requireArray(card, "fieldProofs")) r.fieldProofs.push_back(readProof(proof));
    const auto& image = member(json, "image");
    reading.image.relativePath = requireString(image, "relativePath");
    try {
        size_t used = 0;
        const auto text = requireString(image, "fingerprint");
        reading.image.fingerprint = std::stoull(text, &used);
        if (used != text.size()) throw JsonError("malformed fingerprint");
    } catch (const std::logic_error&) {
        throw JsonError("malformed fingerprint");
    }
    reading.image.sourceCaptureID = requireUuid(image, "sourceCaptureID");
    return reading;
}

}  // namespace zintaro
