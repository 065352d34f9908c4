#pragma once
// AES-256-GCM sealing used by the credential vaults. A sealed blob is
//   magic (4 bytes) || nonce (12 bytes) || ciphertext || tag (16 bytes)
// with the magic also bound in as associated data, so a blob of another kind never opens.
#include <optional>
#include <string>
#include <string_view>

namespace vader::platform {

inline constexpr size_t kCredentialKeySize = 32;
inline constexpr std::string_view kProtectedDataMagic = "VDP1";

// A fresh random key of kCredentialKeySize bytes; nullopt when the random source fails.
std::optional<std::string> NewCredentialKey();

// Seals `plain` under `key` (kCredentialKeySize bytes); nullopt on a bad key or an
// OpenSSL failure.
std::optional<std::string> SealAesGcm(std::string_view key, std::string_view magic,
                                      std::string_view plain);

// Opens a sealed blob; nullopt when the magic, the length or the tag does not match.
std::optional<std::string> OpenAesGcm(std::string_view key, std::string_view magic,
                                      std::string_view blob);

// Standard base64 (with padding) for text-only stores; decoding fails on anything else.
std::string CredentialBase64Encode(std::string_view bytes);
std::optional<std::string> CredentialBase64Decode(std::string_view text);

}  // namespace vader::platform
