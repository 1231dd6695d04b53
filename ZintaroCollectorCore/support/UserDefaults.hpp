#pragma once
// The settings store standing in for the platform's user defaults: one JSON object in a
// file, written atomically on every change. Booleans, strings and dictionaries stay apart
// because JSON keeps their types.
//
// A settings file that cannot be read or parsed is never overwritten: it is set aside as
// "<name>.corrupt" before the first write, and reads fall back to "no value".

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "support/Json.hpp"

namespace zintaro {

class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);
    // $XDG_CONFIG_HOME (default ~/.config)/ZintaroCollector/defaults.json
    static std::filesystem::path standardFile();

    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    // The stored JSON value, whatever its type.
    std::optional<Json> value(const std::string& key) const;

    void set(const std::string& key, Json value);
    void remove(const std::string& key);
    // Writes the domain to disk; answers whether that worked. Changes are also written at
    // once by set() and remove(); this only retries a failed write.
    bool synchronize();

    // Why the file could not be read at start, if it could not.
    std::optional<std::string> loadError() const;
    const std::filesystem::path& file() const { return file_; }

private:
    bool writeLocked();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    Json values_ = Json::object();
    std::optional<std::string> loadError_;
    bool corruptFileSetAside_ = false;
};

}  // namespace zintaro
