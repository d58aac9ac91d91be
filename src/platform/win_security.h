// Owner-only access for the files and directories that hold the API token, the buffer and the
// screenshots: a protected access list with one entry, full access for the user the process runs
// as, and nothing inherited from the parent folder. For the *_win.cpp sources only.
//
// Threads: one object per use; the system calls involved are thread-safe.
#pragma once

#include <windows.h>

#include <vector>

namespace orvelle::win {

class OwnerOnlySecurity {
 public:
  // `container`: for a directory, whose entry is then inherited by everything created inside it.
  explicit OwnerOnlySecurity(bool container);
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // False when the user's identity could not be read; the attributes are then null, and a file
  // created with them gets the folder's default access, as a file of any other program would.
  bool ok() const { return ok_; }
  // For CreateFileW / CreateDirectoryW: the access list is in place from the moment the object
  // exists.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }
  // Replaces the access list of an object that already existed. False when that is refused.
  bool apply_to(HANDLE handle);

 private:
  std::vector<unsigned char> sid_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

}  // namespace orvelle::win
