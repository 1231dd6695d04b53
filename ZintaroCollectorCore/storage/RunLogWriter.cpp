#include "storage/RunLogWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/Json.hpp"
#include "support/Text.hpp"

namespace zintaro {

RunLogWriter::RunLogWriter(AppPaths paths, int maximumFileBytes, int maximumFileCount, std::shared_ptr<Clock> clock)
    : paths_(std::move(paths)),
      maximumFileBytes_(std::max(128, maximumFileBytes)),
      maximumFileCount_(std::max(1, maximumFileCount)),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {}

std::filesystem::path RunLogWriter::logDirectory(const Uuid& runID) const {
    return paths_.root / AppPaths::taskDirectoryName / runID.uppercaseString() / "logs";
}

bool RunLogWriter::isSecretKey(const std::string& key) {
    const std::string lower = text::lowercased(key);
    for (const char* word : {"credential", "password", "token", "secret", "api_key", "apikey"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

std::string RunLogWriter::encodeLine(const CollectionLogEvent& event, const Uuid& runID) const {
    Json line = Json::object();
    line["timestamp"] = clock_->now();
    line["run_id"] = runID.uppercaseString();
    line["level"] = std::string(levelText(event.kind));
    line["message"] = event.message;
    if (event.kind == CollectionLogEvent::Kind::debug && !event.details.empty()) {
        Json details = Json::object();
        for (const auto& [key, value] : event.details) details[key] = isSecretKey(key) ? "[REDACTED]" : value;
        line["details"] = details;
    }
    return dumpCompact(line, /*escapeSlashes=*/true);
}

bool RunLogWriter::rotate(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto current = folder / "collector.jsonl";
    if (maximumFileCount_ == 1) {
        std::filesystem::remove(current, ec);
        return true;
    }
    for (int k = maximumFileCount_ - 1; k >= 1; --k) {
        auto source = k == 1 ? current : folder / ("collector." + std::to_string(k - 1) + ".jsonl");
        auto destination = folder / ("collector." + std::to_string(k) + ".jsonl");
        if (!std::filesystem::exists(source, ec)) continue;
        std::filesystem::remove(destination, ec);
        std::filesystem::rename(source, destination, ec);
        if (ec) return false;
    }
    return true;
}

void RunLogWriter::append(const CollectionLogEvent& event, const Uuid& runID) {
    std::string line;
    try {
        line = encodeLine(event, runID) + "\n";
    } catch (...) {
        return;
    }
    std::lock_guard lock(mutex_);
    try {
        const auto folder = logDirectory(runID);
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return;
        const auto current = folder / "collector.jsonl";
        struct stat info {};
        if (::stat(current.c_str(), &info) == 0 && info.st_size > 0 &&
            static_cast<uint64_t>(info.st_size) + line.size() > static_cast<uint64_t>(maximumFileBytes_)) {
            if (!rotate(folder)) return;
        }
        int fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // The length before the line, so that a write cut short (a full disk, a quota) can be
        // taken back: a reader of the log never meets half a line.
        struct stat before {};
        if (::fstat(fd, &before) != 0) {
            ::close(fd);
            return;
        }
        size_t written = 0;
        while (written < line.size()) {
            ssize_t n = ::write(fd, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        if (written != line.size()) {
            while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
            }
        }
        ::close(fd);
    } catch (...) {
        // Logging never fails its caller.
    }
}

}  // namespace zintaro
