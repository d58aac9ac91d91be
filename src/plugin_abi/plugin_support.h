// What every plugin's C entry points share: the error text handed back through the C boundary,
// the wrapper that keeps exceptions out of it, and the tray back ends' own copy of a menu.
// Header-only: each plugin is a shared object of its own and links nothing of the others.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin_abi/tray.h"

namespace orvelle::plugin {

// Writes `text` as a NUL-terminated message, truncated to `size` bytes.
inline void put_error(char* error, std::size_t size, const std::string& text) noexcept {
  if (!error || size == 0) return;
  const std::size_t n = std::min(size - 1, text.size());
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

// The body of a C entry point: no exception crosses into the agent, and a failure comes back as
// 0 with its reason in `error`. The body returns true, or false with `why` set.
template <typename Body>
int reported(char* error, std::size_t error_size, Body&& body) noexcept {
  std::string why;
  try {
    if (body(why)) return 1;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown failure";
  }
  put_error(error, error_size, why);
  return 0;
}

// One row of a tray menu as a back end keeps it: the agent's rows are only valid during the call
// that passes them.
struct TrayRow {
  std::string text;
  bool separator = false;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  bool is_default = false;
};

inline std::vector<TrayRow> copy_tray_rows(const OrvelleTrayEntry* entries, std::size_t count) {
  if (count > 0 && !entries) throw std::runtime_error("menu rows missing");
  std::vector<TrayRow> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const OrvelleTrayEntry& e = entries[i];
    TrayRow row;
    row.separator = e.text == nullptr;
    if (!row.separator) {
      row.text = e.text;
      row.enabled = e.enabled != 0;
      row.checkable = e.checkable != 0;
      row.checked = row.checkable && e.checked != 0;
      row.is_default = e.is_default != 0;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace orvelle::plugin
