// Secrets of the development server: random tokens, token digests and password hashes.
#pragma once

#include <string>
#include <string_view>

namespace orvelle::devserver {

// Iterations for new password hashes; the count is stored in each hash, so raising it later
// leaves older hashes verifiable.
inline constexpr int DEFAULT_KDF_ITERATIONS = 600000;

// `bytes` random bytes from the system's CSPRNG as lower-case hex. Throws when none can be had.
std::string random_hex(std::size_t bytes);

// SHA-256 of `data` as lower-case hex; tokens are stored only as this digest.
std::string sha256_hex(std::string_view data);

// True when two secrets are equal; the time taken depends on their lengths only, not on where
// they first differ. An empty secret never matches.
bool same_secret(std::string_view a, std::string_view b);

// "pbkdf2-sha256$<iterations>$<salt hex>$<digest hex>" with a fresh 16-byte salt.
std::string hash_password(std::string_view password, int iterations = DEFAULT_KDF_ITERATIONS);

// True when `password` matches `encoded` (constant-time compare). A malformed hash never matches.
bool verify_password(std::string_view password, std::string_view encoded);

// Burns about as much time as a real verification, so that an unknown username answers no faster
// than a wrong password.
void waste_password_check(std::string_view password);

}  // namespace orvelle::devserver
