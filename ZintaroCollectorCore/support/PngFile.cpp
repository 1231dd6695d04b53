#include "support/PngFile.hpp"

#include <png.h>

#include <vector>

namespace zintaro {

BgraImage readPngFile(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        throw PngFileError("cannot read " + path + ": " + image.message);
    image.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        std::string reason = image.message;
        png_image_free(&image);
        throw PngFileError("cannot decode " + path + ": " + reason);
    }
    return BgraImage(static_cast<int>(image.width), static_cast<int>(image.height), static_cast<size_t>(image.width) * 4,
                     std::move(pixels));
}

}  // namespace zintaro
