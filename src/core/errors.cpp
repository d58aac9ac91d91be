#include "core/errors.h"

#include <filesystem>
#include <new>
#include <system_error>
#include <typeinfo>

namespace orvelle {

std::string describe(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind() + ": " + e.what();
  const char* kind = "Error";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    kind = "OSError";
  } else if (dynamic_cast<const std::system_error*>(&e)) {
    kind = "OSError";
  } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
    kind = "MemoryError";
  } else if (dynamic_cast<const std::invalid_argument*>(&e) ||
             dynamic_cast<const std::out_of_range*>(&e)) {
    kind = "ValueError";
  } else if (dynamic_cast<const std::runtime_error*>(&e)) {
    kind = "RuntimeError";
  }
  return std::string(kind) + ": " + e.what();
}

std::string describe_current() {
  try {
    throw;
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "UnknownError: unknown error";
  }
}

}  // namespace orvelle
