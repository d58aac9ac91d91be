// File-descriptor ownership, owner-only files and directories, and whole-file reading, shared by
// the settings, the buffer, screenshots, the runner, the console and the test servers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace orvelle {

// Owns one file descriptor; closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor, if any.
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Creates or replaces `path` with `content`, readable and writable by the owner only (0600, or
// the owner-only access list on Windows) from the moment it exists. The content goes to a new
// file of a unique name in the same directory (`path` with ".XXXXXX.tmp" added), is flushed to
// the disk and then renamed over `path`, so a full disk, a crash or a kill at any moment leaves
// either the old file, byte for byte, or the new one, never a mix. A call that fails removes its
// temporary file (only a process killed part way can leave one behind). On POSIX a symbolic link at
// `path` stays and its target is replaced, and a replaced file keeps its owner where the system
// allows it. Throws std::system_error: "cannot create {path}" when the temporary file cannot be
// made, "cannot write {path}" when writing, flushing or the rename fails.
void write_private_file(const std::string& path, std::string_view content);

// Creates `path` empty and owner-only (0600) when nothing is there yet. Anything else (it exists,
// no permission) is left alone and unreported: the caller's next step on the file reports it.
void create_private_file(const std::string& path) noexcept;

// Narrows an existing file to its owner (mode 0600; on Windows an access list of the owner alone),
// for a file that may have been made by someone or something less careful. A failure (no such
// file, not ours) is left unreported, as for create_private_file.
void restrict_to_owner(const std::string& path) noexcept;

// Like std::filesystem::create_directories, but new directories are the owner's only (0700) from
// the moment they exist; existing ones are left alone, and one created meanwhile by someone else
// is accepted. Does nothing for an empty `dir`. Throws std::system_error carrying the errno of the
// step that failed, with the what-text "cannot create directory {dir}".
void create_private_dirs(const std::string& dir);

// Whether only its owner, being root or this user, can change `path`: not a symbolic link, and
// writable by neither its group nor others. For a file handed to a more privileged program to
// run. Always false on Windows, where nothing asks it.
bool changeable_only_by_owner_or_root(const std::filesystem::path& path) noexcept;

// The whole content of a regular file. Anything else in its place (a directory, a device) is a
// failure, as is a read error; `error` is then the system's text for the reason.
struct FileRead {
  bool ok = false;
  std::string bytes;
  std::string error;
};
FileRead read_file(const std::string& path);

}  // namespace orvelle
