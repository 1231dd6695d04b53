#include "platform/DnnNetworkFile.hpp"

#include "platform/DnnTextRecognizer.hpp"

namespace zintaro {

cv::dnn::Net readDnnNetwork(const std::filesystem::path& path) {
    try {
        cv::dnn::Net net = cv::dnn::readNetFromONNX(path.string());
        if (net.empty()) throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelCorrupt, path.string());
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        return net;
    } catch (const cv::Exception&) {
        if (!std::filesystem::is_regular_file(path)) {
            throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelMissing, path.string());
        }
        throw DnnTextRecognizerError(DnnTextRecognizerError::Case::modelCorrupt, path.string());
    }
}

}  // namespace zintaro
