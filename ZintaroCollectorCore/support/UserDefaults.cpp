#include "support/UserDefaults.hpp"

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "support/AtomicFile.hpp"

namespace zintaro {

std::filesystem::path UserDefaults::standardFile() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / "ZintaroCollector" / "defaults.json";
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) return;
    try {
        Json parsed = parseJson(readWholeFile(file_));
        if (!parsed.is_object()) throw JsonError("the settings file does not hold a JSON object");
        values_ = std::move(parsed);
    } catch (const std::exception& e) {
        loadError_ = std::string("settings file ") + file_.string() + " is unreadable: " + e.what();
        std::cerr << *loadError_ << "; using defaults\n";
    }
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<Json> UserDefaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

void UserDefaults::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    writeLocked();
}

void UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (values_.erase(key) > 0) writeLocked();
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    return writeLocked();
}

std::optional<std::string> UserDefaults::loadError() const {
    std::lock_guard lock(mutex_);
    return loadError_;
}

bool UserDefaults::writeLocked() {
    try {
        std::filesystem::create_directories(file_.parent_path());
        if (loadError_ && !corruptFileSetAside_) {
            std::error_code ec;
            std::filesystem::rename(file_, std::filesystem::path(file_.string() + ".corrupt"), ec);
            corruptFileSetAside_ = true;
        }
        writeFileAtomically(file_, values_.dump(2) + "\n", 0600);
        return true;
    } catch (const std::exception& e) {
        std::cerr << "cannot write settings " << file_.string() << ": " << e.what() << "\n";
        return false;
    }
}

}  // namespace zintaro
