// A child for the Windows process tests: prints its arguments one per line as UTF-8, exactly as
// the C runtime split them from its command line; "--exit N" ends with status N after printing
// "bye", "--sleep-ms N" waits first. Built with -municode, so the arguments arrive as UTF-16.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void write_utf8(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 1, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(out.size() - 1);
  out += '\n';
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written,
            nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"--exit") == 0) {
    write_utf8(L"bye");
    return std::wcstol(argv[2], nullptr, 10);
  }
  if (argc == 3 && std::wcscmp(argv[1], L"--sleep-ms") == 0) {
    Sleep(static_cast<DWORD>(std::wcstol(argv[2], nullptr, 10)));
    return 0;
  }
  for (int i = 1; i < argc; ++i) write_utf8(argv[i]);
  return 0;
}
