// The resources of orvelle-agent.exe, read as Windows reads them (Wine in CI): the program's icon
// with the mark at every size the shell asks for, the manifest through the system's own
// activation-context reader, and the version that file properties and Apps & Features show.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The agent beside this program (both are in build-win/bin).
std::wstring agent_path() {
  std::wstring path(MAX_PATH, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"orvelle-agent.exe";
}

// An icon group resource (RT_GROUP_ICON): a header and one 14-byte entry per picture.
#pragma pack(push, 2)
struct GroupHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
struct GroupEntry {
  BYTE width;
  BYTE height;
  BYTE colours;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

std::string narrow(const std::wstring& wide) {
  return std::string(wide.begin(), wide.end());
}

class AgentExe : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(path_.c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << narrow(path_) << ": error " << GetLastError();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }

  // The bytes of one resource of the agent.
  std::string resource(const wchar_t* type, const wchar_t* name) const {
    HRSRC found = FindResourceW(module_, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const auto* data = static_cast<const char*>(LockResource(loaded));
    return data ? std::string(data, SizeofResource(module_, found)) : std::string();
  }

  const std::wstring path_ = agent_path();
  HMODULE module_ = nullptr;
};

// The first icon group is the one Explorer, a shortcut's "exe,0" and DisplayIcon show.
TEST_F(AgentExe, ItsFirstIconGroupHoldsTheMarkAtEverySizeTheShellAsksFor) {
  std::vector<std::wstring> groups;
  EnumResourceNamesW(
      module_, RT_GROUP_ICON,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list) -> BOOL {
        reinterpret_cast<std::vector<std::wstring>*>(list)->push_back(
            IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<uintptr_t>(name))
                                 : std::wstring(name));
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&groups));
  ASSERT_EQ(groups, std::vector<std::wstring>{L"#1"});

  const std::string group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), sizeof(GroupHeader));
  GroupHeader header;
  std::memcpy(&header, group.data(), sizeof header);
  EXPECT_EQ(header.type, 1);  // icons, not cursors
  ASSERT_EQ(group.size(), sizeof header + header.count * sizeof(GroupEntry));
  std::set<int> sizes;
  for (WORD i = 0; i < header.count; ++i) {
    GroupEntry entry;
    std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
    const int side = entry.width ? entry.width : 256;
    EXPECT_EQ(entry.width, entry.height);
    EXPECT_EQ(entry.bit_count, 32) << side;  // full colour with alpha
    sizes.insert(side);
    // Each picture is there, and the big one is PNG-compressed, as Windows' own are.
    const std::string picture = resource(RT_ICON, MAKEINTRESOURCEW(entry.id));
    EXPECT_EQ(picture.size(), entry.bytes) << side;
    if (side == 256) {
      EXPECT_EQ(picture.substr(1, 3), "PNG");
    }
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 256}));
}

// An icon's colour bitmap: its side and its pixels (B, G, R, A, top row first).
struct Seen {
  int side = 0;
  std::vector<uint8_t> bgra;

  const uint8_t* at(int x, int y) const { return &bgra[(static_cast<size_t>(y) * side + x) * 4]; }
  double covered() const {  // the share of pixels more opaque than not
    int n = 0;
    for (size_t i = 3; i < bgra.size(); i += 4) n += bgra[i] > 128;
    return double(n) / (side * side);
  }
};

Seen look_at(HICON icon) {
  ICONINFO info{};
  Seen seen;
  if (!icon || !GetIconInfo(icon, &info)) return seen;
  BITMAP bitmap{};
  if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) &&
      bitmap.bmWidth == bitmap.bmHeight) {
    const int side = bitmap.bmWidth;
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = side;
    format.bmiHeader.biHeight = -side;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<uint8_t> bgra(static_cast<size_t>(side) * side * 4);
    HDC screen = GetDC(nullptr);
    if (GetDIBits(screen, info.hbmColor, 0, side, bgra.data(), &format, DIB_RGB_COLORS))
      seen = {side, std::move(bgra)};
    ReleaseDC(nullptr, screen);
  }
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return seen;
}

// Windows picks the picture of the size it needs; none is scaled from another. Each is the mark,
// a green ring on clear ground covering a little over a quarter of the square.
TEST_F(AgentExe, EachSizeLoadsAsAnIconOfThatSizeShowingTheMark) {
  for (int side : {16, 20, 24, 32, 40, 48, 64, 256}) {
    SCOPED_TRACE(side);
    HANDLE icon = LoadImageW(module_, MAKEINTRESOURCEW(1), IMAGE_ICON, side, side, 0);
    ASSERT_NE(icon, nullptr) << "error " << GetLastError();
    const Seen seen = look_at(static_cast<HICON>(icon));
    DestroyIcon(static_cast<HICON>(icon));
    ASSERT_EQ(seen.side, side);
    EXPECT_GT(seen.covered(), 0.2);
    EXPECT_LT(seen.covered(), 0.4);
    // Clear in the corners and in the ring's hole; green on the ring above it.
    EXPECT_EQ(seen.at(0, 0)[3], 0);
    EXPECT_EQ(seen.at(side - 1, side - 1)[3], 0);
    EXPECT_EQ(seen.at(side / 2, side / 2)[3], 0);
    const uint8_t* ring = seen.at(side / 2, side * 3 / 16);
    EXPECT_GT(ring[3], 128);
    EXPECT_GT(ring[1], ring[2] + 40);  // more green than red
    EXPECT_GT(ring[1], ring[0] + 20);  // and than blue
  }
}

// What the shell does with "orvelle-agent.exe,0" (a shortcut's icon, Apps & Features'
// DisplayIcon): the large and the small icon of the system's sizes.
TEST_F(AgentExe, TheShellExtractsItsIconAtIndexZero) {
  EXPECT_EQ(ExtractIconExW(path_.c_str(), -1, nullptr, nullptr, 0), 1u);  // one icon group
  HICON large = nullptr, small = nullptr;
  EXPECT_GE(ExtractIconExW(path_.c_str(), 0, &large, &small, 1), 1u);
  ASSERT_NE(large, nullptr);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(look_at(large).side, GetSystemMetrics(SM_CXICON));
  EXPECT_EQ(look_at(small).side, GetSystemMetrics(SM_CXSMICON));
  DestroyIcon(large);
  DestroyIcon(small);
}

std::wstring setting(HANDLE context, const wchar_t* ns, const wchar_t* name) {
  wchar_t value[128] = L"";
  SIZE_T written = 0;
  if (!QueryActCtxSettingsW(0, context, ns, name, value, 128, &written)) return L"(none)";
  return value;
}

// The manifest as the loader reads it: per-monitor DPI awareness (V2, V1 before Windows 10
// 1703) and Windows 10 among the supported systems.
TEST_F(AgentExe, ItsManifestDeclaresPerMonitorDpiAwarenessAndWindows10) {
  const std::string text = resource(RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("<dpiAwareness"), std::string::npos);

  ACTCTXW request{};
  request.cbSize = sizeof request;
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = path_.c_str();
  request.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
  HANDLE context = CreateActCtxW(&request);
  ASSERT_NE(context, INVALID_HANDLE_VALUE)
      << "the manifest does not parse: error " << GetLastError();
  EXPECT_EQ(narrow(setting(context, L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                           L"dpiAwareness")),
            "PerMonitorV2, PerMonitor");
  EXPECT_EQ(narrow(setting(context, L"http://schemas.microsoft.com/SMI/2005/WindowsSettings",
                           L"dpiAware")),
            "true/pm");

  // The supported systems (the structure's layout differs between SDKs: look for the id).
  alignas(8) char info[1024] = {};
  SIZE_T needed = 0;
  ASSERT_TRUE(QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext, info,
                           sizeof info, &needed));
  DWORD count = 0;
  std::memcpy(&count, info, sizeof count);
  EXPECT_EQ(count, 1u);
  // {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}, Windows 10 and 11.
  const GUID windows10 = {
      0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
  const char* id = reinterpret_cast<const char*>(&windows10);
  EXPECT_NE(
      std::search(info, info + std::min<SIZE_T>(needed, sizeof info), id, id + sizeof windows10),
      info + std::min<SIZE_T>(needed, sizeof info));
  ReleaseActCtx(context);
}

std::string version_string(const std::vector<char>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || !value) return "(none)";
  return narrow(static_cast<const wchar_t*>(value));
}

// File properties and Apps & Features show the project's version and the product's name.
TEST_F(AgentExe, ItsVersionResourceCarriesTheProjectVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path_.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource: error " << GetLastError();
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof *fixed);
  EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(fixed->dwFileVersionMS, DWORD(ORVELLE_VERSION_MAJOR << 16 | ORVELLE_VERSION_MINOR));
  EXPECT_EQ(fixed->dwFileVersionLS, DWORD(ORVELLE_VERSION_PATCH << 16));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));
  EXPECT_EQ(version_string(block, L"FileVersion"), ORVELLE_VERSION);
  EXPECT_EQ(version_string(block, L"ProductVersion"), ORVELLE_VERSION);
  EXPECT_EQ(version_string(block, L"ProductName"), "Orvelle Agent");
  EXPECT_EQ(version_string(block, L"FileDescription"), "Orvelle Agent");
  EXPECT_EQ(version_string(block, L"OriginalFilename"), "orvelle-agent.exe");
}

}  // namespace
