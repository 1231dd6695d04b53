#pragma once
// Loading one network file for OpenCV DNN on the CPU.

#include <opencv2/dnn.hpp>

#include <filesystem>

namespace zintaro {

// Throws DnnTextRecognizerError: modelMissing when the file is absent, modelCorrupt when it
// cannot be read as a network.
cv::dnn::Net readDnnNetwork(const std::filesystem::path& path);

}  // namespace zintaro
