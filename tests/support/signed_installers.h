#pragma once
// Installer fixtures for the update chain: a test PKI made with the openssl command (a root
// CA, a code-signing leaf for the publisher, a look-alike publisher, a leaf without the
// code-signing usage, a self-signed leaf outside the CA) and installers signed with each, in
// the embedded-trailer form of platform/code_signing.h. Made fresh in a folder per test.
#include <filesystem>
#include <string>

namespace vader::test {

class SignedInstallers {
 public:
  // The publisher the good leaf is issued to (its subject's common name).
  static constexpr const char* kPublisher = "VaderCorp Test Publisher";
  static constexpr const char* kLookAlikePublisher = "VaderCorp Test Publisher Fan Tools";

  enum class Signer {
    kPublisher,      // chains to the CA, code signing, name == kPublisher
    kLookAlike,      // chains to the CA, code signing, name contains kPublisher
    kNoCodeSigning,  // chains to the CA, name == kPublisher, server-auth usage only
    kSelfSigned,     // name == kPublisher, code signing, not issued by the CA
  };

  // Makes the PKI in `dir` (created when missing). Throws when openssl fails.
  explicit SignedInstallers(std::filesystem::path dir);

  // The trust store to configure (VADER_CODE_SIGNING_CA): the CA certificate.
  std::filesystem::path TrustStore() const { return dir_ / "ca.pem"; }

  // Writes `payload` to `path` and appends a signature made by `signer`.
  void Sign(const std::filesystem::path& path, const std::string& payload, Signer signer) const;
  // A shell-script installer that prints its name and exits 0; with a trailer it still runs.
  static std::string ScriptPayload(const std::string& name = "installer");

  // Standard padded base64 of the file's SHA-256, as the portal gives it.
  static std::string Sha256Base64(const std::filesystem::path& file);

 private:
  void Issue(const std::string& name, const std::string& subject, const std::string& usage,
             bool selfSigned) const;
  std::filesystem::path dir_;
};

}  // namespace vader::test
