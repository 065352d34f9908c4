/*
 * Checks a signed file from its end inwards: the trailer gives the length of the signature, which
 * gives the end of the payload. VerifyEmbeddedSignature chains the two steps, ReadSignatureTrailer
 * for the layout and VerifyDetachedSignature for the judgement, and the first check that fails
 * decides the status. OpenSSL pulls the payload through a custom BIO over the caller's descriptor,
 * which stays open and keeps its position. AppendSignatureTrailer writes the same layout that the
 * reader takes apart.
 */
#include "platform/code_signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/locations.h"

namespace vader::platform {

namespace {

// Eight length bytes plus the eight letters of the magic, 16 in all.
constexpr size_t kTrailerSize = 8 + kSignatureMagic.size();
// Digest reads go through one buffer of this size; the file is never held whole.
constexpr size_t kReadBlock = 8192;

// The free function is a template argument, so the deleter holds no state.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// The stack needs a deleter of its own because sk_X509_pop_free takes a second argument, the
// function that releases each certificate in it.
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// The oldest OpenSSL error of this thread as text, and the queue emptied.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool PreadAll(int fd, void* out, size_t size, off_t offset) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // pread leaves errno alone at end of file, and the callers build their message from errno.
      if (n == 0) errno = EIO;  // the file shrank under us
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// A read-only source BIO over [begin, end) of a descriptor, read with pread, so the payload
// streams into the signature check without a copy and without moving the file position.
struct RangeSource {
  int fd;
  off_t pos;
  off_t end;
};

int RangeRead(BIO* bio, char* buf, size_t size, size_t* readBytes) {
  auto* src = static_cast<RangeSource*>(BIO_get_data(bio));
  *readBytes = 0;
  if (src == nullptr || src->pos >= src->end) return 0;
  // Capped at the end of the range, so the signature behind the payload never enters the digest:
  // at pos 100 with end 150, a request for 8192 bytes reads 50.
  const size_t want = std::min<size_t>(size, static_cast<size_t>(src->end - src->pos));
  for (;;) {
    const ssize_t n = ::pread(src->fd, buf, want, src->pos);
    if (n < 0 && errno == EINTR) continue;
    // An error ends the stream just as end of file does; the digest then covers too few bytes and
    // the signature does not match.
    if (n <= 0) return 0;
    src->pos += n;
    *readBytes = static_cast<size_t>(n);
    return 1;
  }
}

long RangeCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  auto* src = static_cast<RangeSource*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_EOF:
      return src == nullptr || src->pos >= src->end ? 1 : 0;
    case BIO_CTRL_PENDING:
      // The control call returns a long, so a larger remainder is clamped to LONG_MAX.
      return src == nullptr ? 0 : static_cast<long>(std::min<off_t>(src->end - src->pos, LONG_MAX));
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

// Runs when the BIO is freed and deletes the RangeSource that RangeBio allocated. The descriptor
// is left open, as it belongs to the caller.
int RangeDestroy(BIO* bio) {
  delete static_cast<RangeSource*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* RangeMethod() {
  // Built once, on first use, and shared by every range BIO; initialisation of a local static is
  // thread-safe. It is never freed.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vader file range");
    BIO_meth_set_read_ex(m, RangeRead);
    BIO_meth_set_ctrl(m, RangeCtrl);
    BIO_meth_set_destroy(m, RangeDestroy);
    return m;
  }();
  return method;
}

BioPtr RangeBio(int fd, off_t begin, off_t end) {
  BioPtr bio(BIO_new(RangeMethod()));
  if (!bio) return bio;
  BIO_set_data(bio.get(), new RangeSource{fd, begin, end});
  // OpenSSL refuses to read from a BIO whose init flag is not set.
  BIO_set_init(bio.get(), 1);
  return bio;
}

// Takes the first entry of the given kind and converts it to UTF-8 whatever its ASN.1 string type.
// The copy goes by length, so a NUL inside the name stays in the text and a name cannot pass for
// the shorter one before the NUL.
std::string EntryText(const X509_NAME* name, int nid) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return text;
}

SignatureResult Result(SignatureStatus status, std::string detail, std::string name = {}) {
  return SignatureResult{status, std::move(name), std::move(detail)};
}

}  // namespace

std::string SimpleDisplayName(const void* x509) {
  const X509_NAME* subject = X509_get_subject_name(static_cast<const X509*>(x509));
  if (subject == nullptr) return {};
  for (int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName,
                  NID_pkcs9_emailAddress}) {
    std::string text = EntryText(subject, nid);
    // An entry that is present but empty counts as missing, so the next kind is tried.
    if (!text.empty()) return text;
  }
  return {};
}

// Here kValid means only that the layout was found. For a file of 10000 bytes whose trailer states
// 2000, the signature starts at 7984, which is also the payload size.
SignatureResult ReadSignatureTrailer(int fd, SignatureParts& parts) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Result(SignatureStatus::kReadError, std::strerror(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < kTrailerSize) {
    return Result(SignatureStatus::kNotSigned, "the file carries no signature");
  }
  unsigned char trailer[kTrailerSize];
  if (!PreadAll(fd, trailer, sizeof trailer, static_cast<off_t>(size - kTrailerSize))) {
    return Result(SignatureStatus::kReadError, std::strerror(errno));
  }
  if (std::memcmp(trailer + 8, kSignatureMagic.data(), kSignatureMagic.size()) != 0) {
    return Result(SignatureStatus::kNotSigned, "the file carries no signature");
  }
  uint64_t cmsSize = 0;
  // The length is stored lowest byte first, so the loop starts at the highest: bytes 34 12
  // followed by six zeros give 0x1234.
  for (int i = 7; i >= 0; --i) cmsSize = (cmsSize << 8) | trailer[i];
  // Must come before the subtraction and the resize below: a length beyond the file would wrap
  // payloadSize around, and a huge one would be allocated. The right-hand subtraction cannot wrap,
  // as size was checked above.
  if (cmsSize == 0 || cmsSize > kMaxSignatureSize || cmsSize > size - kTrailerSize) {
    return Result(SignatureStatus::kNotSigned, "the signature trailer is damaged");
  }
  parts.payloadSize = size - kTrailerSize - cmsSize;
  parts.der.resize(cmsSize);
  if (!PreadAll(fd, parts.der.data(), parts.der.size(), static_cast<off_t>(parts.payloadSize))) {
    return Result(SignatureStatus::kReadError, std::strerror(errno));
  }
  return Result(SignatureStatus::kValid, {});
}

SignatureResult VerifyDetachedSignature(int fd, uint64_t payloadSize, std::string_view der,
                                        const std::string& publisher,
                                        const std::filesystem::path& trustStore) {
  // Empties the queue so that OpenSslError reports a failure of this check and not an older one.
  ERR_clear_error();
  // 1. The CMS, which must fill its region: bytes after it would be carried along unsigned.
  if (der.empty() || der.size() > kMaxSignatureSize) {
    return Result(SignatureStatus::kNotSigned, "the signature is missing or too large");
  }
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  // The parser moves p past what it consumed, while begin keeps the start; the comparison below
  // relies on both. A 1990-byte CMS in a region of 2000 leaves 10 bytes and is refused.
  const unsigned char* p = begin;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return Result(SignatureStatus::kNotSigned, "the signature cannot be parsed: " + OpenSslError());
  }
  if (p != begin + der.size()) {
    return Result(SignatureStatus::kNotSigned,
                  "the signature region holds " + std::to_string(begin + der.size() - p) +
                      " bytes after the signature");
  }

  // 2. The signer and its certificate, which must travel in the signature.
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) < 1) {
    return Result(SignatureStatus::kNoSignerInfo, "the signature has no signer");
  }
  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
  // Owns the certificates; signerCert below only points into this stack, so it must live as long
  // as signerCert is used.
  CertStackPtr certs(CMS_get1_certs(cms.get()));
  X509* signerCert = nullptr;
  for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
    if (CMS_SignerInfo_cert_cmp(signer, sk_X509_value(certs.get(), i)) == 0) {
      signerCert = sk_X509_value(certs.get(), i);
      break;
    }
  }
  if (signerCert == nullptr) {
    return Result(SignatureStatus::kNoSignerCertificate,
                  "the signer's certificate is not in the signature");
  }

  // 3. The publisher: the whole name, never a part of it; no publisher set trusts nobody.
  std::string name = SimpleDisplayName(signerCert);
  // Tested before the comparison, because a certificate without any name yields an empty string,
  // which would equal an empty publisher.
  if (publisher.empty()) {
    return Result(SignatureStatus::kPublisherMismatch, "no expected publisher is configured", name);
  }
  if (name != publisher) {
    return Result(SignatureStatus::kPublisherMismatch, "signed by \"" + name + "\"", name);
  }
  // Both tests are needed: for a certificate without the extension, OpenSSL returns a usage value
  // with all bits set, so the second test alone would accept it.
  if ((X509_get_extension_flags(signerCert) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(signerCert) & XKU_CODE_SIGN) == 0) {
    return Result(SignatureStatus::kNotCodeSigning,
                  "the signer's certificate is not for code signing", name);
  }

  // 4. Signature over the payload and the chain to the trust store.
  StorePtr store(X509_STORE_new());
  if (!store) return Result(SignatureStatus::kUntrusted, OpenSslError(), name);
  std::error_code ec;
  // A path that does not exist counts as a file here, and loading it then fails with kUntrusted.
  const bool folder = std::filesystem::is_directory(trustStore, ec);
  if (X509_STORE_load_locations(store.get(), folder ? nullptr : trustStore.c_str(),
                                folder ? trustStore.c_str() : nullptr) != 1) {
    return Result(SignatureStatus::kUntrusted,
                  "cannot load the trust store " + trustStore.string() + ": " + OpenSslError(),
                  name);
  }
  // The chain check would otherwise ask for e-mail protection (S/MIME); code signing was
  // checked above.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  BioPtr payload = RangeBio(fd, 0, static_cast<off_t>(payloadSize));
  if (!payload) return Result(SignatureStatus::kUntrusted, OpenSslError(), name);
  // The payload is passed in as detached content and no output is kept. CMS_BINARY takes the bytes
  // as they are, without translating line ends.
  if (CMS_verify(cms.get(), nullptr, store.get(), payload.get(), nullptr, CMS_BINARY) != 1) {
    return Result(SignatureStatus::kUntrusted, OpenSslError(), name);
  }
  return Result(SignatureStatus::kValid, {}, name);
}

SignatureResult VerifyEmbeddedSignature(int fd, const std::string& publisher,
                                        const std::filesystem::path& trustStore,
                                        SignatureParts* parts) {
  SignatureParts found;
  SignatureResult trailer = ReadSignatureTrailer(fd, found);
  if (trailer.status != SignatureStatus::kValid) return trailer;
  SignatureResult r = VerifyDetachedSignature(fd, found.payloadSize, found.der, publisher, trustStore);
  // Moved only after the check, which reads found.der through a view. The caller gets the layout
  // even when the signature is refused, but not when the trailer is.
  if (parts != nullptr) *parts = std::move(found);
  return r;
}

std::optional<std::string> Sha256Base64(int fd, std::string* error) {
  auto fail = [&](const std::string& what) -> std::optional<std::string> {
    if (error != nullptr) *error = what;
    return std::nullopt;
  };
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(OpenSslError());
  }
  unsigned char buf[kReadBlock];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) != 1) return fail(OpenSslError());
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return fail(OpenSslError());
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL:
  // a 32-byte digest makes 11 groups, thus 44 characters, and the returned length leaves out the
  // NUL.
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

bool AppendSignatureTrailer(const std::filesystem::path& path, std::string_view derCms) {
  // Without O_CREAT the file must already exist; the signature goes behind its present content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  std::string tail(derCms);
  uint64_t size = derCms.size();
  // Lowest byte first, as ReadSignatureTrailer expects it.
  for (int i = 0; i < 8; ++i) {
    tail.push_back(static_cast<char>(size & 0xff));
    size >>= 8;
  }
  tail.append(kSignatureMagic);
  bool ok = true;
  size_t done = 0;
  while (ok && done < tail.size()) {
    const ssize_t n = ::write(fd, tail.data() + done, tail.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close stands first so that it runs even after a failed write; its own error also makes the
  // result false.
  return ::close(fd) == 0 && ok;
}

std::filesystem::path CodeSigningTrustStore() {
  return CodeSigningCaFile();
}

}  // namespace vader::platform
