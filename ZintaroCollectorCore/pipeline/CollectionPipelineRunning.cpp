#include "pipeline/CollectionPipelineRunning.hpp"

namespace zintaro {

const char* caseName(PipelinePauseReason::Kind kind) {
    using K = PipelinePauseReason::Kind;
    switch (kind) {
        case K::risk: return "risk";
        case K::unknownPage: return "unknownPage";
        case K::humanInput: return "humanInput";
        case K::userPaused: return "userPaused";
        case K::categoryConfirmation: return "categoryConfirmation";
        case K::categoryRecoveryRequired: return "categoryRecoveryRequired";
        case K::productParseFailure: return "productParseFailure";
    }
    return "";
}

}  // namespace zintaro
