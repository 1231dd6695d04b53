#pragma once
#include <stdexcept>
#include <string>

#include "support/BgraImage.hpp"

namespace zintaro {

class PngFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a PNG file as BGRA pixels; throws PngFileError naming the file and libpng's reason.
BgraImage readPngFile(const std::string& path);

}  // namespace zintaro
