// A real top-level window for the Windows test programs: a title of our choosing (UTF-16), a solid
// colour, brought to the foreground, and destroyed with the object.
#pragma once

#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvelle::testing {

class TestWindow {
 public:
  TestWindow(const std::wstring& title, COLORREF colour, RECT where) {
    brush_ = CreateSolidBrush(colour);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = brush_;
    wc.lpszClassName = class_name_.c_str();
    if (!RegisterClassExW(&wc)) throw std::runtime_error("RegisterClassExW failed");
    // A pop-up without a frame: the whole rectangle is the colour, for the capture test.
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, class_name_.c_str(), title.c_str(),
                            WS_POPUP | WS_VISIBLE, where.left, where.top, where.right - where.left,
                            where.bottom - where.top, nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd_) throw std::runtime_error("CreateWindowExW failed");
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
  }
  ~TestWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
    UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
    if (brush_) DeleteObject(brush_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND handle() const { return hwnd_; }

  // Handles pending messages (painting among them).
  static void pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  // Asks for the foreground and waits (a few seconds at most: this bounds a failure, it measures
  // nothing) until the system reports this window there.
  bool bring_to_front() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      SetForegroundWindow(hwnd_);
      pump();
      if (GetForegroundWindow() == hwnd_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::wstring class_name_ = L"OrvelleTestWindow" + std::to_wstring(GetCurrentProcessId());
  HBRUSH brush_ = nullptr;
  HWND hwnd_ = nullptr;
};

}  // namespace orvelle::testing
