#pragma once
// Code signatures of installers in place of Authenticode. The signature travels inside the
// file as a trailer, so an installer stays one download whose SHA-256 covers everything:
//
//   payload | DER CMS (PKCS #7) signed data, detached over the payload | uint64 LE length of
//   the CMS | "VADERSIG"
//
// A program still runs with trailing bytes, and a script does as long as it ends with "exit".
// Verification needs: a parsable trailer, one signer whose certificate travels in the
// signature, a signer name equal to the expected publisher, a signature intact over the
// payload, a chain to the configured trust store and the code-signing extended key usage.
//
// Everything reads through a descriptor with pread: the caller opens the file once and both
// the digest and the signature are taken from that same open file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vader::platform {

inline constexpr std::string_view kSignatureMagic = "VADERSIG";
// A CMS larger than this is not a signature of ours (it would only be read into memory).
inline constexpr size_t kMaxSignatureSize = 1024 * 1024;

enum class SignatureStatus {
  kValid,
  kNotSigned,             // no trailer, or a trailer whose CMS does not parse
  kNoSignerInfo,          // a CMS without a signer
  kNoSignerCertificate,   // the signer's certificate is not in the signature
  kPublisherMismatch,     // the signer's name is not the expected publisher (or none is set)
  kNotCodeSigning,        // the certificate lacks the code-signing extended key usage
  kUntrusted,             // the signature does not match the payload, or no trusted chain
  kReadError,             // the file could not be read
};

struct SignatureResult {
  SignatureStatus status = SignatureStatus::kReadError;
  std::string signerName;  // the signer's simple display name, once known
  std::string detail;      // why, for the log and the error text
};

// Where a signed file's payload ends and the DER bytes of its signature.
struct SignatureParts {
  uint64_t payloadSize = 0;
  std::string der;
};

// Reads the trailer of the open file `fd`: kValid with `parts` filled, kNotSigned (no trailer,
// a damaged one) or kReadError. The CMS itself is not looked at here.
SignatureResult ReadSignatureTrailer(int fd, SignatureParts& parts);

// Checks the signature embedded in the open file `fd` (any file position; pread only).
// `trustStore` is a PEM file or a folder of hashed certificates. The signature must fill its
// region exactly: bytes after the CMS inside the region are refused (kNotSigned), so every
// byte of the file is either payload or signature. `parts`, when given, receives the layout.
SignatureResult VerifyEmbeddedSignature(int fd, const std::string& publisher,
                                        const std::filesystem::path& trustStore,
                                        SignatureParts* parts = nullptr);

// The same check for a signature kept apart from its payload: `der` must sign exactly the
// first `payloadSize` bytes of `fd`.
SignatureResult VerifyDetachedSignature(int fd, uint64_t payloadSize, std::string_view der,
                                        const std::string& publisher,
                                        const std::filesystem::path& trustStore);

// SHA-256 of everything in `fd` from offset 0, as standard padded base64 (44 characters);
// nullopt with `error` set when reading fails.
std::optional<std::string> Sha256Base64(int fd, std::string* error = nullptr);

// Appends the trailer for `derCms` to the file at `path` (signing tools and tests).
bool AppendSignatureTrailer(const std::filesystem::path& path, std::string_view derCms);

// The trust store for installer signatures: VADER_CODE_SIGNING_CA, else the pinned vendor CA
// "<MachineConfigDir>/code-signing-ca.pem" laid down by the installation.
std::filesystem::path CodeSigningTrustStore();

// The simple display name of a certificate subject: CN, else O, else OU, else e-mail.
// Exposed for tests; `x509` is an X509*.
std::string SimpleDisplayName(const void* x509);

}  // namespace vader::platform
