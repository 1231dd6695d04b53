#pragma once
// Replacing a file in one atomic step: the bytes go to a temporary file beside the target,
// are flushed to disk, and the temporary file is renamed over the target. A failure leaves
// the previous file as it was and no temporary file behind.

#include <filesystem>
#include <string>
#include <string_view>

namespace zintaro {

// Throws std::system_error. `mode` is the new file's permission bits.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644);

// Reads a whole file; throws std::system_error (with the path in the message) on failure.
std::string readWholeFile(const std::filesystem::path& path);

// Flushes a folder's entries (after a rename or a new file) to disk; errors are ignored.
void syncDirectory(const std::filesystem::path& directory);

}  // namespace zintaro
