/*
 * Decides whether an installer file matches an expected hash and carries an acceptable signature.
 * The path forms open the file and lend its descriptor to the descriptor forms, which do the
 * checking. Signature results of both kinds pass through Judge, which throws when no verdict could
 * be reached and returns false when the signature was read but refused, so callers must handle
 * both outcomes. No state is kept between calls, and the trust store is looked up anew for each
 * signature check.
 */
#include "update/common/installer_validator.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "platform/code_signing.h"
#include "platform/files.h"
#include "platform/locations.h"
#include "update/common/log_text.h"
#include "update/common/windows_helpers.h"

namespace vader::windows {

namespace {

constexpr const char* kHashName = "vader::windows::InstallerValidator::IsHashValid";
constexpr const char* kSignatureName = "vader::windows::InstallerValidator::IsSignatureValid";

// Opens a path for one check; a link as the last component is not followed.
platform::UniqueFd OpenForCheck(const std::string& path, const char* operation) {
  // Opening a named pipe for reading would otherwise wait for a writer; opened without blocking,
  // it gets as far as the test for a regular file and is refused there.
  platform::UniqueFd fd = platform::OpenReadOnlyNoFollow(path, /*nonBlocking=*/true);
  std::optional<platform::FileStatus> status;
  if (fd) status = platform::StatusOf(fd.Get());
  // The status is taken from the descriptor, so it describes the very file that was opened even if
  // the path is changed meanwhile.
  if (!status || !status->regular) {
    throw std::runtime_error(fmt::format("{}: Failed to open file: {}", operation, path));
  }
  return fd;
}

// A signature result as the callers expect it: true, false, or the error texts.
bool Judge(const platform::SignatureResult& r, const std::string& path) {
  switch (r.status) {
    case platform::SignatureStatus::kValid:
      return true;
    // The Windows call names in these texts are wording that the callers expect; no such calls are
    // made here.
    case platform::SignatureStatus::kNotSigned:
      throw std::runtime_error(
          fmt::format("{}: CryptQueryObject failed. Error: {}", kSignatureName, r.detail));
    case platform::SignatureStatus::kNoSignerInfo:
      throw std::runtime_error(
          fmt::format("{}: CryptMsgGetParam failed. Error: {}", kSignatureName, r.detail));
    case platform::SignatureStatus::kNoSignerCertificate:
      throw std::runtime_error(fmt::format("{}: CertFindCertificateInStore failed. Error: {}",
                                           kSignatureName, r.detail));
    case platform::SignatureStatus::kReadError:
      throw std::runtime_error(
          fmt::format("{}: Failed to read file: {}. Error: {}", kSignatureName, path, r.detail));
    // These signatures could be read but are not accepted, so they are logged and end in false
    // instead of an exception.
    case platform::SignatureStatus::kPublisherMismatch:
    case platform::SignatureStatus::kNotCodeSigning:
    case platform::SignatureStatus::kUntrusted:
      break;
  }
  spdlog::error("{}: signature of {} refused: {}", kSignatureName, LogSafe(path),
                LogSafe(r.detail));
  return false;
}

}  // namespace

InstallerValidator::InstallerValidator() {
  spdlog::info("{}", "vader::windows::InstallerValidator::InstallerValidator");
}

InstallerValidator::~InstallerValidator() {
  spdlog::info("{}", "vader::windows::InstallerValidator::~InstallerValidator");
}

bool InstallerValidator::IsHashValid(int fd, const std::string& path,
                                     const std::string& expectedHash) {
  // The limit of 64 bytes leaves room for a whole digest: 32 bytes of SHA-256 make 44 base64
  // characters.
  spdlog::info("{}: Path: {}, Hash: {}", kHashName, LogSafe(path), LogSafe(expectedHash, 64));
  if (expectedHash.empty()) return true;
  std::string error;
  const auto digest = platform::Sha256Base64(fd, &error);
  if (!digest) {
    throw std::runtime_error(fmt::format("{}: Failed to read file: {}. Error: {}", kHashName,
                                         path, error));
  }
  // The texts are compared exactly, so a hex digest or base64 without its padding does not match.
  return *digest == expectedHash;
}

bool InstallerValidator::IsHashValid(const std::string& path, const std::string& expectedHash) {
  // Answered before the file is opened, so without an expected hash the path need not exist and no
  // open error is thrown.
  if (expectedHash.empty()) {
    spdlog::info("{}: Path: {}, Hash: {}", kHashName, LogSafe(path), expectedHash);
    return true;
  }
  // The descriptor is only lent to the call below; this object must live until that call returns.
  const platform::UniqueFd file = OpenForCheck(path, kHashName);
  return IsHashValid(file.Get(), path, expectedHash);
}

bool InstallerValidator::IsSignatureValid(int fd, const std::string& path,
                                          const std::string& publisher,
                                          platform::SignatureParts* parts) {
  spdlog::info("{}: Path: {}, Publisher: {}", kSignatureName, LogSafe(path), publisher);
  return Judge(platform::VerifyEmbeddedSignature(fd, publisher, TrustStore(), parts), path);
}

bool InstallerValidator::IsDetachedSignatureValid(int fd, const std::string& path,
                                                  const std::string& der,
                                                  const std::string& publisher) {
  spdlog::info("{}: Path: {}, Publisher: {}", kSignatureName, LogSafe(path), publisher);
  struct stat st {};
  // The signature is kept elsewhere, so the payload is the entire file and its size is the length
  // to verify.
  if (::fstat(fd, &st) != 0) {
    throw std::runtime_error(fmt::format("{}: Failed to read file: {}. Error: {}", kSignatureName,
                                         path, GetWindowsErrorText(errno)));
  }
  return Judge(platform::VerifyDetachedSignature(fd, static_cast<uint64_t>(st.st_size), der,
                                                 publisher, TrustStore()),
               path);
}

bool InstallerValidator::IsSignatureValid(const std::string& path, const std::string& publisher) {
  const platform::UniqueFd file = OpenForCheck(path, kSignatureName);
  return IsSignatureValid(file.Get(), path, publisher);
}

std::string InstallerValidator::ExpectedPublisher() {
  return platform::InstallerPublisher();
}

std::filesystem::path InstallerValidator::TrustStore() { return platform::CodeSigningTrustStore(); }

}  // namespace vader::windows
