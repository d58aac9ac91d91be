// The Windows system facilities on a real system (Wine in CI): the single-instance mutex, the
// executable's directory, owner-only files, the file lock, the wake event and refresh requests.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/stop_signals.h"
#include "platform/wake_event.h"
#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;

fs::path path_of(const std::string& utf8) {
  return fs::path(win::widen(utf8));
}
std::string text_of(const fs::path& p) {
  return win::narrow(p.native());
}

// A fresh directory under the temporary folder, with a non-ASCII name so that every path below
// crosses the UTF-8/UTF-16 boundary; removed with the object.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            (L"orvelle-t\u00e9st-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::wstring& name) const { return text_of(path_ / name); }
  std::string str() const { return text_of(path_); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// The access list of `path` in words ("protected; allow all to us"), so that a failure shows what
// is there.
std::string access_of(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = win::widen(path);
  const DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "cannot read: error " + std::to_string(rc);
  std::string words;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  words = (control & SE_DACL_PROTECTED) ? "protected" : "inherits";
  unsigned char user[256];
  DWORD n = 0;
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  GetTokenInformation(token, TokenUser, user, sizeof user, &n);
  CloseHandle(token);
  PSID us = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  ACL_SIZE_INFORMATION size{};
  if (!dacl) {
    words += "; no list (everyone)";
  } else if (GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) {
    for (DWORD i = 0; i < size.AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      words += allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? "; allow " : "; other ";
      words += (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS ? "all" : "some";
      if (EqualSid(us, &allowed->SidStart)) {
        words += " to us";
      } else {
        wchar_t* text = nullptr;
        ConvertSidToStringSidW(&allowed->SidStart, &text);
        words += " to " + (text ? win::narrow(text) : std::string("?"));
        LocalFree(text);
      }
    }
  }
  LocalFree(sd);
  return words;
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Owner-only as far as the system shows it. Windows keeps the list as written: protected, one
// entry, full access for us. Wine keeps only Unix permission bits, which it shows as entries for
// SYSTEM, the owner and Everyone (S-1-1-0): there owner-only means full access for us and nothing
// for Everyone.
::testing::AssertionResult is_owner_only(const std::string& path) {
  const std::string words = access_of(path);
  const bool ok = under_wine() ? words.find("allow all to us") != std::string::npos &&
                                     words.find("S-1-1-0") == std::string::npos
                               : words == "protected; allow all to us";
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << ": " << words;
}

TEST(WindowsInstance, ASecondAcquireFindsTheFirst) {
  TempDir dir;
  const std::string lock = dir / L"agent.lock";
  ASSERT_TRUE(acquire_instance_lock(lock));
  const FileRead written = read_file(lock);
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_EQ(written.bytes, std::to_string(GetCurrentProcessId()));  // no line end
  EXPECT_EQ(instance_lock_holder(lock), static_cast<long>(GetCurrentProcessId()));
  // The mutex, not the file, is the guard: a second start finds it whichever file it names, and
  // leaves the first one's pid alone.
  EXPECT_FALSE(acquire_instance_lock(lock));
  EXPECT_FALSE(acquire_instance_lock(dir / L"other.lock"));
  EXPECT_EQ(read_file(lock).bytes, std::to_string(GetCurrentProcessId()));
}

TEST(WindowsPaths, TheRunningExecutable) {
  EXPECT_FALSE(install_dir().has_value());  // a development build
  const std::string dir = executable_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::is_regular_file(path_of(dir) / L"platform_win_test.exe")) << dir;
}

TEST(WindowsFiles, PrivateFilesAndDirectories) {
  TempDir dir;
  const std::string nested = dir / L"d\u00e4ta\\orvelle\\shots";
  create_private_dirs(nested);
  ASSERT_TRUE(fs::is_directory(path_of(nested)));
  EXPECT_TRUE(is_owner_only(nested));
  EXPECT_TRUE(is_owner_only(dir / L"d\u00e4ta"));
  create_private_dirs(nested);  // already there: fine

  const std::string file = nested + "\\token \u00fc.toml";
  write_private_file(file, "api_token = \"s\u00e9cret\"\n");
  EXPECT_TRUE(is_owner_only(file));
  FileRead back = read_file(file);
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.bytes, "api_token = \"s\u00e9cret\"\n");

  // Replacing a file made by someone else narrows its access too: the new file, owner-only from
  // its start, takes the old one's place.
  const std::string other = dir / L"other.txt";
  { std::ofstream(path_of(other)) << "old content that is longer"; }
  EXPECT_FALSE(is_owner_only(other));
  write_private_file(other, "new");
  EXPECT_TRUE(is_owner_only(other));
  EXPECT_EQ(read_file(other).bytes, "new");
  // Narrowed in place, a file keeps what it holds; a missing one stays missing.
  const std::string wide = dir / L"wide.log";
  { std::ofstream(path_of(wide)) << "kept"; }
  restrict_to_owner(wide);
  if (!under_wine()) {
    EXPECT_TRUE(is_owner_only(wide));
  }
  EXPECT_EQ(read_file(wide).bytes, "kept");
  restrict_to_owner(dir / L"missing.log");
  EXPECT_FALSE(fs::exists(path_of(dir / L"missing.log")));

  // A replacement that fails leaves the old file byte for byte and no temporary file: the old
  // file held open by a program that lets nobody delete or rename it (a virus scanner, an
  // editor), or a directory in the file's place.
  const std::string held = dir / L"held.toml";
  { std::ofstream(path_of(held), std::ios::binary) << "server_url = \"old\"\r\n"; }
  fs::create_directories(path_of(dir / L"taken.toml") / L"inside");
  {
    win::UniqueHandle holder(CreateFileW(path_of(held).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder);
    for (const std::string& target : {held, dir / L"taken.toml"}) {
      SCOPED_TRACE(target);
      try {
        write_private_file(target, std::string(100000, 'n'));
        ADD_FAILURE() << "no error";
      } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cannot write " + target + ": ", 0), 0u) << e.what();
      }
    }
  }
  EXPECT_EQ(read_file(held).bytes, "server_url = \"old\"\r\n");
  EXPECT_TRUE(fs::is_directory(path_of(dir / L"taken.toml") / L"inside"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_of(dir.str())))
    names.push_back(text_of(entry.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d\u00e4ta", "held.toml", "other.txt", "taken.toml",
                                             "wide.log"}));

  create_private_file(dir / L"empty.db");
  EXPECT_TRUE(is_owner_only(dir / L"empty.db"));
  EXPECT_EQ(fs::file_size(path_of(dir / L"empty.db")), 0u);

  const FileRead folder = read_file(nested);
  EXPECT_FALSE(folder.ok);
  EXPECT_FALSE(folder.error.empty());
  EXPECT_FALSE(read_file(dir / L"missing").ok);

  EXPECT_THROW(create_private_dirs(file + "\\below a file"), std::system_error);
}

TEST(WindowsFiles, FileLocksExcludeEachOther) {
  TempDir dir;
  const std::string path = dir / L"buffer.db.sync-lock";
  FileLock first(path), second(path);
  ASSERT_TRUE(first.try_lock());
  EXPECT_TRUE(is_owner_only(path));
  EXPECT_FALSE(second.try_lock());
  EXPECT_FALSE(second.lock_within(0.2));
  first.unlock();
  EXPECT_TRUE(second.try_lock());
}

TEST(WindowsSignals, WakeEventAndRefreshRequests) {
  WakeEvent wake;
  EXPECT_FALSE(wake.wait(0.05));
  wake.signal();
  wake.signal();
  EXPECT_TRUE(wake.wait(5.0));
  EXPECT_FALSE(wake.wait(0.05));  // both signals counted once

  // A request made before anyone listens is kept for the handler.
  ignore_refresh_signal();
  ASSERT_TRUE(send_refresh_signal(static_cast<long>(GetCurrentProcessId())));
  struct Seen {
    std::atomic<int> count{0};
    WakeEvent event;
  } seen;
  install_refresh_signal_handler(
      [](void* c) {
        auto* s = static_cast<Seen*>(c);
        ++s->count;
        s->event.signal();
      },
      &seen);
  EXPECT_TRUE(seen.event.wait(10.0));
  ASSERT_TRUE(send_refresh_signal(static_cast<long>(GetCurrentProcessId())));
  EXPECT_TRUE(seen.event.wait(10.0));
  EXPECT_EQ(seen.count.load(), 2);
  remove_refresh_signal_handler(&seen);
  EXPECT_FALSE(send_refresh_signal(0x7FFFFFFD));  // no such process
}

}  // namespace
}  // namespace orvelle
