#include "platform/files.h"

#include <windows.h>

#include <aclapi.h>

#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/win_handle.h"
#include "platform/win_security.h"
#include "platform/win_text.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;

using win::UniqueHandle;

[[noreturn]] void fail(DWORD err, const std::string& what) {
  throw std::system_error(win::errno_from(err), std::generic_category(), what);
}

// The user's SID from the process token, as a byte copy; empty when it cannot be read.
std::vector<unsigned char> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<unsigned char> info;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size > 0) {
    info.resize(size);
    if (!GetTokenInformation(token, TokenUser, info.data(), size, &size)) info.clear();
  }
  CloseHandle(token);
  if (info.empty()) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  std::vector<unsigned char> copy(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
  return copy;
}

// A name part no other writer uses at the same time: this process's id and a count of its own.
// A name left over by an earlier process of the same id is skipped by the caller.
std::wstring unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
}

}  // namespace

namespace win {

OwnerOnlySecurity::OwnerOnlySecurity(bool container) {
  sid_ = current_user_sid();
  if (sid_.empty()) return;
  PSID sid = sid_.data();
  const DWORD acl_size =
      sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  acl_.resize(acl_size);
  auto* acl = reinterpret_cast<ACL*>(acl_.data());
  const DWORD inherit = container ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  ok_ = InitializeAcl(acl, acl_size, ACL_REVISION) &&
        AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) &&
        InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
        // Protected: nothing the parent folder grants (Users, Everyone) flows in later.
        SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

bool OwnerOnlySecurity::apply_to(HANDLE handle) {
  if (!ok_) return false;
  return SetSecurityInfo(handle, SE_FILE_OBJECT,
                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, reinterpret_cast<ACL*>(acl_.data()), nullptr) == ERROR_SUCCESS;
}

}  // namespace win

// The descriptors are the C runtime's (from _wopen or _open_osfhandle), so the header stays the
// same on every system; the runtime closes the underlying handle with them.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
}

void write_private_file(const std::string& path, std::string_view content) {
  const std::wstring target = win::widen(path);
  // New, so it has the owner-only access list from the start, and the rename keeps it: a file
  // that was there with a wider list is replaced by this one.
  win::OwnerOnlySecurity security(false);
  UniqueHandle f;
  std::wstring temp;
  for (int attempt = 0; attempt < 100 && !f; ++attempt) {
    temp = target + L"." + unique_suffix() + L".tmp";
    f = UniqueHandle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f && GetLastError() != ERROR_FILE_EXISTS) break;  // only a left-over name is retried
  }
  if (!f) fail(GetLastError(), "cannot create " + path);
  try {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
      DWORD written = 0;
      if (!WriteFile(f.get(), p, chunk, &written, nullptr) || written == 0) {
        const DWORD err = GetLastError();
        fail(err ? err : ERROR_WRITE_FAULT, "cannot write " + path);
      }
      p += written;
      left -= written;
    }
    // On the disk before it takes the old file's name, and the rename written through, so that
    // a crash leaves the old file or the new one whole.
    if (!FlushFileBuffers(f.get())) fail(GetLastError(), "cannot write " + path);
    if (!f.reset()) fail(GetLastError(), "cannot write " + path);
    if (!MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      fail(GetLastError(), "cannot write " + path);
  } catch (...) {
    f.reset();                  // a file still open cannot be deleted
    DeleteFileW(temp.c_str());  // the old file is as it was, and nothing else is left
    throw;
  }
}

void create_private_file(const std::string& path) noexcept {
  win::OwnerOnlySecurity security(false);
  UniqueHandle created(CreateFileW(win::widen(path).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
}

void restrict_to_owner(const std::string& path) noexcept {
  win::OwnerOnlySecurity security(false);
  const UniqueHandle f(CreateFileW(win::widen(path).c_str(), WRITE_DAC,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f) security.apply_to(f.get());
}

void create_private_dirs(const std::string& dir) {
  if (dir.empty()) return;
  win::OwnerOnlySecurity security(true);
  // Wide paths throughout: std::filesystem would read a narrow string in the ANSI code page.
  const fs::path target(win::widen(dir));
  fs::path prefix;
  for (const auto& part : target) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path() || part == prefix.root_name() ||
        part == prefix.root_directory())
      continue;
    std::error_code ec;
    if (fs::is_directory(prefix, ec)) continue;
    if (CreateDirectoryW(prefix.c_str(), security.attributes())) continue;
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && fs::is_directory(prefix, ec)) continue;  // created meanwhile
    fail(err, "cannot create directory " + dir);
  }
}

FileRead read_file(const std::string& path) {
  FileRead out;
  auto fail_with = [&](int err) {
    out.error = std::generic_category().message(err);
    return out;
  };
  // Backup semantics open a directory too, so that it is reported as one rather than as "access
  // denied".
  UniqueHandle f(CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f) return fail_with(win::errno_from(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(f.get(), &info)) {
    if (GetFileType(f.get()) != FILE_TYPE_DISK) {
      out.error = "not a regular file";
      return out;
    }
    return fail_with(win::errno_from(GetLastError()));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail_with(EISDIR);
  if (GetFileType(f.get()) != FILE_TYPE_DISK) {
    out.error = "not a regular file";
    return out;
  }
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > 0) out.bytes.reserve(static_cast<std::size_t>(size));
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD err = GetLastError();
      out.bytes.clear();
      return fail_with(win::errno_from(err));
    }
    if (n == 0) break;
    out.bytes.append(buf, n);
  }
  out.ok = true;
  return out;
}

bool changeable_only_by_owner_or_root(const std::filesystem::path&) noexcept {
  return false;
}

}  // namespace orvelle
