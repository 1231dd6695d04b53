#include "platform/RecognizedLine.hpp"

namespace zintaro {

const char* caseName(RecognizedLineRole role) {
    switch (role) {
        case RecognizedLineRole::name: return "name";
        case RecognizedLineRole::struckPrice: return "struckPrice";
        case RecognizedLineRole::prominentPrice: return "prominentPrice";
        case RecognizedLineRole::promotionLabel: return "promotionLabel";
        case RecognizedLineRole::sales: return "sales";
        case RecognizedLineRole::other: return "other";
    }
    return "other";
}

}  // namespace zintaro
