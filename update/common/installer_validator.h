#pragma once
// Checks an installer before it is handed to the updater: its SHA-256 (standard padded
// base64) against the expected hash, and its embedded code signature (platform/code_signing.h)
// against the expected publisher and the trust store.
//
// The descriptor forms let the caller open the file once and take both checks from that one
// open file. Errors that end a check are thrown as std::runtime_error with the texts the main
// app expects ("IsSignatureValid: CryptQueryObject failed" for an unsigned file); a plain
// mismatch is false. One validator per request, on the thread that handles it.
#include <filesystem>
#include <string>

#include "platform/code_signing.h"

namespace vader::windows {

class InstallerValidator {
 public:
  InstallerValidator();
  ~InstallerValidator();

  // True for an empty expected hash without reading the file.
  bool IsHashValid(int fd, const std::string& path, const std::string& expectedHash);
  bool IsHashValid(const std::string& path, const std::string& expectedHash);

  // The signer's display name must equal `publisher` exactly; an empty publisher matches none.
  // `parts`, when given, receives where the payload ends and the signature's bytes.
  bool IsSignatureValid(int fd, const std::string& path, const std::string& publisher,
                        platform::SignatureParts* parts = nullptr);
  bool IsSignatureValid(const std::string& path, const std::string& publisher);
  // The same for a payload (all of `fd`) whose signature `der` is kept apart from it.
  bool IsDetachedSignatureValid(int fd, const std::string& path, const std::string& der,
                                const std::string& publisher);

  // The setting: VADER_INSTALLER_PUBLISHER, default "VaderCorp" (the subject's common name of
  // the vendor's code-signing certificate).
  static std::string ExpectedPublisher();
  // VADER_CODE_SIGNING_CA, else the pinned vendor CA in the machine configuration folder.
  static std::filesystem::path TrustStore();
};

}  // namespace vader::windows
