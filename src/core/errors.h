// Error types that travel to a caller. Each carries a kind name so that a message can name it
// ("BufferError: database is locked"); everything else in the agent reports failure by its result.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace orvelle {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// "Kind: message" for any exception; kinds of our own errors are their names, other standard
// exceptions are named by their C++ type family.
std::string describe(const std::exception& e);
// The same for whatever std::current_exception() holds; "UnknownError: unknown error" otherwise.
std::string describe_current();

}  // namespace orvelle
