#pragma once
// The program's small state files in its working folder (the chosen adapter's two texts, the prebuilt
// addresses). The folder belongs to the user, and so do the files: every file is opened relative to its
// folder without following a link at its name (another of the user's programs may have planted one), a
// link or a file of another owner is refused, and a write replaces the file atomically (temporary file
// beside it, then a rename), so that a kill at any moment leaves the old or the new content.
//
// Every failure throws std::filesystem::filesystem_error naming the file and the reason.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel::state_file {

// Larger files are refused unread: no state file of the program comes near this size.
inline constexpr std::uint64_t MAX_STATE_FILE_SIZE = 16u * 1024u * 1024u;

// The whole content, or no value when nothing of that name exists. A link (also a dangling one), a
// folder, anything that is not a regular file (a FIFO, a device: refused without opening it for
// reading, so it never blocks), a file of another owner, and a file larger than max_size are errors.
std::optional<std::string> read_state_file(const std::filesystem::path& file,
                                           std::uint64_t max_size = MAX_STATE_FILE_SIZE);

// Replaces the whole content atomically, creating the file when missing. Refuses a link, a folder or
// another non-regular file, and a file of another owner at that name; on any failure the old file is
// left as it was.
void replace_state_file(const std::filesystem::path& file, std::string_view content);

// Copies a state file's bytes to a new file `to`, which must not exist yet; `from` is checked as in
// read_state_file but has no size limit. Used to keep a damaged file aside before it is replaced.
void copy_state_file(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace zandrel::state_file
