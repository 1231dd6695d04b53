#pragma once
// Writes one run's products as an .xlsx workbook of our own making, with the product pictures
// embedded as PNG over column D and the stored pictures in the folder "商品图片" beside it.
//
// Everything is prepared under hidden ".zintaro-export-<UUID>" names in the destination's
// folder; the archive is built and tested with the system zip tools and only then renamed
// over the destination in one step, so a failed export never leaves a half-written workbook.
// What a killed export left there is removed by the next export that finds no other export
// running in that folder.
// Pictures are reached only through open folder descriptors, never through symbolic links.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/CollectionRepositoryProtocol.hpp"

namespace zintaro {

class ExcelExporterError : public std::exception {
public:
    enum class Case {
        invalidImagesRoot,
        invalidDestination,
        invalidImagePath,
        imageMissingOrNotRegular,
        invalidEmbeddedImage,
        invalidConfidence,
        commandFailed,
        atomicReplacementFailed,
        cleanupFailed,
    };

    static ExcelExporterError invalidImagesRoot(std::string path) { return {Case::invalidImagesRoot, std::move(path)}; }
    static ExcelExporterError invalidDestination(std::string detail) { return {Case::invalidDestination, std::move(detail)}; }
    static ExcelExporterError invalidImagePath(std::string path) { return {Case::invalidImagePath, std::move(path)}; }
    static ExcelExporterError imageMissingOrNotRegular(std::string path) {
        return {Case::imageMissingOrNotRegular, std::move(path)};
    }
    static ExcelExporterError invalidEmbeddedImage(std::string portablePath) {
        return {Case::invalidEmbeddedImage, std::move(portablePath)};
    }
    static ExcelExporterError invalidConfidence(double value);
    static ExcelExporterError commandFailed(std::string executable, int32_t status, std::string output);
    static ExcelExporterError atomicReplacementFailed(std::string message) {
        return {Case::atomicReplacementFailed, std::move(message)};
    }
    static ExcelExporterError cleanupFailed(std::string primary, std::vector<std::string> failures);

    Case errorCase() const { return case_; }
    // The path, name or message of the case; the executable of commandFailed; the primary
    // error's text of cleanupFailed.
    const std::string& detail() const { return detail_; }
    double value() const { return value_; }
    int32_t status() const { return status_; }
    const std::string& output() const { return output_; }
    const std::vector<std::string>& failures() const { return failures_; }

    const char* caseName() const;
    // The Chinese text the user sees after the view model's "导出失败：".
    const std::string& errorDescription() const { return description_; }
    // Type, case and details, for logs and for the clean-up report.
    std::string debugDescription() const;
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ExcelExporterError& o) const {
        return case_ == o.case_ && detail_ == o.detail_ && value_ == o.value_ && status_ == o.status_ &&
               output_ == o.output_ && failures_ == o.failures_;
    }

private:
    ExcelExporterError(Case c, std::string detail);
    void describe();

    Case case_;
    std::string detail_;
    double value_ = 0;
    int32_t status_ = 0;
    std::string output_;
    std::vector<std::string> failures_;
    std::string description_;
};

// Runs one system tool and hands back its combined output.
struct ProcessRunner {
    // Throws std::system_error when the tool cannot be started and commandFailed when it
    // exits with a status other than 0 (or is killed).
    std::string run(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::optional<std::filesystem::path>& currentDirectory = std::nullopt) const;
};

class ExcelExporter {
public:
    static constexpr double defaultLowConfidenceThreshold = 0.8;
    static constexpr const char* imagesFolderName = "商品图片";
    static constexpr const char* stagingPrefix = ".zintaro-export-";
    static constexpr const char* zipExecutable = "/usr/bin/zip";
    static constexpr const char* unzipExecutable = "/usr/bin/unzip";

    // Makes `name` of the folder `fromDirectory` appear under the same name in `toDirectory`
    // without copying; answers 0 or the error number.
    using ImageLinker = std::function<int(int fromDirectory, const std::string& name, int toDirectory)>;

    double lowConfidenceThreshold;
    // Called for each row once its picture path is validated, before the picture is opened.
    std::function<void(const std::string& relativePath)> beforeImageTraversal;
    // Called once the destination picture folder is open.
    std::function<void()> afterDestinationImagesOpen;
    // Removes one staging item; throws on failure.
    std::function<void(const std::filesystem::path&)> stagingRemover;
    // Hard-links an installed picture (linkat in production).
    ImageLinker imageLinker;

    // Throws std::invalid_argument for a threshold that is not finite.
    explicit ExcelExporter(double lowConfidenceThreshold = defaultLowConfidenceThreshold);

    // Writes the workbook and installs the pictures; blocks on file work and the zip tools.
    // Returns `destination` exactly as passed. Throws ExcelExporterError, or std::system_error
    // for failures of the system (folder creation, writes, reads, starting a tool).
    std::filesystem::path exportWorkbook(const std::vector<ExportRow>& rows, const std::filesystem::path& imagesRoot,
                                         const std::filesystem::path& destination) const;

    // Removes a file or folder (recursively) when something is there; throws on failure.
    static void removeStagingItem(const std::filesystem::path& item);

    // The package writer (ExcelWorkbookPackage.cpp).
    static const std::vector<std::string>& columns();
    static const std::vector<std::string>& archiveEntries();
    void writePackage(const std::vector<ExportRow>& rows, const std::vector<std::string>& portableImagePaths,
                      const std::filesystem::path& candidateImages, const std::filesystem::path& packageRoot) const;
    std::string worksheetXML(const std::vector<ExportRow>& rows, const std::vector<std::string>& imagePaths,
                             bool includesDrawing) const;
    static std::string headerRowXML();
    std::string dataRowXML(const ExportRow& row, const std::string& imagePath, int64_t rowNumber) const;
    static std::string inlineStringCell(const std::string& reference, int style, const std::string& value);
    static std::string numericCell(const std::string& reference, int style, const std::string& value);
    static std::string optionalNumericCell(const std::string& reference, int style,
                                           const std::optional<std::string>& value);
    static std::string decimalCents(int64_t cents);
    static std::string xmlEscape(const std::string& text);
    // Shortest text that reads back as the same double, ".0" for whole numbers, exponent
    // form below 0.0001 ("1e-05"); "nan", "inf", "-inf" for the non-finite values.
    static std::string decimalText(double value);
    // ISO 8601 internet date-time in UTC without fractional seconds.
    static std::string internetDateTime(double secondsSince1970);

private:
    struct DestinationImagesHandle {
        int descriptor = -1;
        dev_t device = 0;
        ino_t inode = 0;
    };

    void validateDestination(const std::filesystem::path& destination, const std::filesystem::path& parent,
                             const std::filesystem::path& finalImages) const;
    int openExportParent(const std::filesystem::path& parent) const;
    void joinExportsInFolder(int parentDescriptor, const std::filesystem::path& parent) const;
    void removeLeftoverStaging(int parentDescriptor, const std::filesystem::path& parent) const;
    int openRootDescriptor(const std::filesystem::path& imagesRoot) const;
    std::vector<std::string> copyImages(const std::vector<ExportRow>& rows, const std::filesystem::path& imagesRoot,
                                        const std::filesystem::path& candidateImages) const;
    std::vector<std::string> validatedImageComponents(const std::string& relativePath) const;
    std::string readImageData(const std::vector<std::string>& components, const std::string& relativePath,
                              int rootDescriptor) const;
    void createArchive(const std::filesystem::path& packageRoot, const std::filesystem::path& candidateWorkbook,
                       bool includesMedia) const;
    DestinationImagesHandle openOrCreateDestinationImages(int parentDescriptor) const;
    int openDirectory(const std::string& name, int relativeTo, const std::string& errorPath) const;
    void installImageIfMissing(const std::string& name, int candidateDirectoryDescriptor,
                               int destinationDirectoryDescriptor) const;
    std::string readRegularFile(const std::string& name, int directoryDescriptor) const;
    void verifyDestinationImages(const DestinationImagesHandle& handle, int parentDescriptor) const;
    void atomicRename(const std::string& candidateName, const std::string& destinationName,
                      int parentDescriptor) const;
    std::vector<std::string> cleanupStaging(const std::vector<std::filesystem::path>& stagingItems) const;
};

}  // namespace zintaro
