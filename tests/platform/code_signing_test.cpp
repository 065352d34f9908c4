/*
 * Exercises signature checks on signed shell scripts, and file access on behalf of another user.
 * The signature tests sign a script with a private test PKI, alter its bytes or the expected
 * publisher, and compare the resulting status. The access tests build files with chosen owners'
 * rights and pass them through both the opening and the copying function, which must agree. They
 * switch user and therefore skip themselves unless run as root.
 */
#include "platform/code_signing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/process.h"
#include "platform/user_file.h"
#include "tests/support/signed_installers.h"
#include "tests/support/temp_dir.h"

namespace vader::platform {
namespace {
namespace fs = std::filesystem;
using test::SignedInstallers;

class CodeSigningTest : public test::TempDirTest {
 protected:
  // Opens the file anew for each call and closes it afterwards, so a test can rewrite the same
  // path between calls. The trust store is that of the test PKI, which makes results independent
  // of the certificates installed on the machine.
  SignatureResult Verify(const fs::path& file, const std::string& publisher = SignedInstallers::kPublisher) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    SignatureResult r = VerifyEmbeddedSignature(fd, publisher, pki_.TrustStore());
    ::close(fd);
    return r;
  }
  // Initialized from tmp(), which works because the base class is constructed before this member.
  SignedInstallers pki_{tmp() / "pki"};
};

TEST_F(CodeSigningTest, OnlyTheExactPublisherWithCodeSigningAndATrustedChainPasses) {
  using Signer = SignedInstallers::Signer;
  struct Case {
    const char* name;
    Signer signer;
    std::string publisher;
    SignatureStatus expected;
  };
  // Each row departs from the valid one in a single respect, either the signer or the expected
  // publisher. The partial name and the lower-case name show that the comparison is neither a
  // substring search nor case-insensitive, and an empty expected publisher must not act as a
  // wildcard.
  const Case cases[] = {
      {"valid", Signer::kPublisher, SignedInstallers::kPublisher, SignatureStatus::kValid},
      {"look-alike name", Signer::kLookAlike, SignedInstallers::kPublisher, SignatureStatus::kPublisherMismatch},
      {"part of the name", Signer::kPublisher, "VaderCorp", SignatureStatus::kPublisherMismatch},
      {"other case", Signer::kPublisher, "vadercorp test publisher", SignatureStatus::kPublisherMismatch},
      {"no publisher set", Signer::kPublisher, "", SignatureStatus::kPublisherMismatch},
      {"no code signing", Signer::kNoCodeSigning, SignedInstallers::kPublisher, SignatureStatus::kNotCodeSigning},
      {"untrusted chain", Signer::kSelfSigned, SignedInstallers::kPublisher, SignatureStatus::kUntrusted},
  };
  for (const Case& c : cases) {
    const fs::path file = tmp() / "setup.sh";
    pki_.Sign(file, SignedInstallers::ScriptPayload(), c.signer);
    const SignatureResult r = Verify(file, c.publisher);
    EXPECT_EQ(r.status, c.expected) << c.name << ": " << r.detail;
  }
  // The signed script still runs: the trailer follows its "exit".
  const fs::path file = tmp() / "run.sh";
  pki_.Sign(file, SignedInstallers::ScriptPayload("hello"), SignedInstallers::Signer::kPublisher);
  // Running the signed file through the shell proves that the appended binary data does no harm:
  // the output is exactly "hello" and a newline, with no shell error mixed in.
  const auto run = RunProcess({"/bin/sh", file.string()}, std::chrono::seconds(10));
  EXPECT_TRUE(run.status.Success());
  EXPECT_EQ(run.output, "hello\n");
  EXPECT_EQ(Verify(file).signerName, SignedInstallers::kPublisher);
}

TEST_F(CodeSigningTest, ChangedOrMissingSignaturesAreTold) {
  const fs::path file = tmp() / "setup.sh";
  pki_.Sign(file, SignedInstallers::ScriptPayload(), SignedInstallers::Signer::kPublisher);
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Truncates and rewrites the same file, then returns its path so the call can be nested inside
  // Verify. The temporary stream is destroyed at the end of its statement, which flushes the bytes
  // before Verify opens the file.
  auto write = [&](const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  };
  // One payload byte changed: the signature no longer matches.
  std::string tampered = bytes;
  // Flips the lowest bit of one byte near the start, leaving the signature and trailer intact. The
  // signature can still be parsed, so the answer is kUntrusted and not kNotSigned.
  tampered[12] ^= 0x01;
  EXPECT_EQ(Verify(write(tampered)).status, SignatureStatus::kUntrusted);

  struct Case {
    const char* name;
    std::string content;
  };
  // The file ends with 16 trailer bytes: an 8-byte little-endian length, then the magic. Setting
  // length byte 0 to 0xff and byte 6 to 0x7f declares at least 0x7f << 48 bytes, far more than the
  // file holds, so the start of the signature would lie before the file.
  std::string badLength = bytes;
  badLength[bytes.size() - 16] = '\xff';
  badLength[bytes.size() - 10] = '\x7f';
  std::string garbled = bytes;
  // Reads just the two low length bytes, which is enough for a signature below 65536 bytes. For
  // example, bytes 0x10 and 0x05 give 16 + 256 * 5 = 1296.
  const size_t cmsSize = static_cast<unsigned char>(bytes[bytes.size() - 16]) +
                         256 * static_cast<unsigned char>(bytes[bytes.size() - 15]);
  const size_t cmsStart = bytes.size() - 16 - cmsSize;
  // Overwrites the first 20 bytes of the CMS, and with them its outer DER header, while the length
  // and magic stay valid. The failure must therefore come from parsing the CMS and not from the
  // trailer.
  for (size_t i = cmsStart; i < cmsStart + 20; ++i) garbled[i] = 'x';
  // Bytes after the CMS inside the region the trailer declares: not signed by anybody.
  std::string trailing = bytes.substr(0, bytes.size() - 16) + "\nrm -rf /\n";
  {
    // The inserted text is 10 bytes long, newlines included, so the declared length grows by 10
    // and still starts exactly at the CMS. The loop writes it low byte first, in the same layout
    // as the original trailer.
    uint64_t grown = cmsSize + 10;
    for (int i = 0; i < 8; ++i, grown >>= 8) trailing.push_back(static_cast<char>(grown & 0xff));
    trailing += std::string(kSignatureMagic);
  }
  const Case unsigned_cases[] = {
      {"unsigned", SignedInstallers::ScriptPayload()},
      {"empty", ""},
      {"magic only", std::string(kSignatureMagic)},
      {"length past the start", badLength},
      {"garbled CMS", garbled},
      {"bytes after the signature", trailing},
  };
  // All of these count as unsigned, unlike the changed payload above: there is no well-formed
  // signature filling its declared region, so there is nothing to compare with the content.
  for (const Case& c : unsigned_cases) {
    EXPECT_EQ(Verify(write(c.content)).status, SignatureStatus::kNotSigned) << c.name;
  }
}

// A staged installer keeps its payload and its signature apart: the signature must cover
// exactly the payload file, and fill its own bytes.
TEST_F(CodeSigningTest, DetachedSignatureCoversExactlyThePayload) {
  const fs::path file = tmp() / "setup.sh";
  pki_.Sign(file, SignedInstallers::ScriptPayload(), SignedInstallers::Signer::kPublisher);
  // Opened for writing as well, because the signature is cut off through this same descriptor
  // below.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SignatureParts parts;
  ASSERT_EQ(VerifyEmbeddedSignature(fd, SignedInstallers::kPublisher, pki_.TrustStore(), &parts).status,
            SignatureStatus::kValid);
  EXPECT_EQ(parts.payloadSize, SignedInstallers::ScriptPayload().size());
  // Leaves the payload alone in the file; the signature now exists only in parts.der.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(parts.payloadSize)), 0);
  auto verify = [&](uint64_t size, const std::string& der) {
    return VerifyDetachedSignature(fd, size, der, SignedInstallers::kPublisher, pki_.TrustStore()).status;
  };
  EXPECT_EQ(verify(parts.payloadSize, parts.der), SignatureStatus::kValid);
  // One byte less than was signed changes the digest, so a readable signature fails as kUntrusted.
  // An extra byte after the DER, or no DER, is kNotSigned instead.
  EXPECT_EQ(verify(parts.payloadSize - 1, parts.der), SignatureStatus::kUntrusted);
  EXPECT_EQ(verify(parts.payloadSize, parts.der + "x"), SignatureStatus::kNotSigned);
  EXPECT_EQ(verify(parts.payloadSize, ""), SignatureStatus::kNotSigned);
  ::close(fd);
}

TEST_F(CodeSigningTest, DigestIsPaddedStandardBase64OfTheWholeFile) {
  const fs::path file = tmp() / "data";
  std::ofstream(file, std::ios::binary) << "abc";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 2, SEEK_SET);  // the file position does not matter
  // A SHA-256 digest is 32 bytes, which gives 44 Base64 characters with one "=" at the end. This
  // value also contains "+" and "/", so the URL alphabet would fail here.
  EXPECT_EQ(Sha256Base64(fd), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  ::close(fd);
  const fs::path empty = tmp() / "empty";
  std::ofstream(empty).close();
  const int efd = ::open(empty.c_str(), O_RDONLY | O_CLOEXEC);
  // An empty file still has a digest, that of zero bytes, and must not yield an empty string.
  EXPECT_EQ(Sha256Base64(efd), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  ::close(efd);
}

constexpr uid_t kNobody = 65534;

TEST_F(CodeSigningTest, FilesAreOpenedWithTheUsersRightsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  ::chmod(tmp().c_str(), 0755);
  // Both this folder and its parent are 0755, so for the entries in it a refusal comes from the
  // entry itself and not from the path.
  const fs::path dir = tmp() / "user";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  std::ofstream(dir / "readable") << "data";
  std::ofstream(dir / "secret") << "root only";
  ::chmod((dir / "readable").c_str(), 0644);
  ::chmod((dir / "secret").c_str(), 0640);  // group root: root's groups must not leak
  fs::create_symlink(dir / "readable", dir / "link");
  fs::create_directories(dir / "folder");
  // Nobody opens the writing end, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  // The file inside is readable by everyone, but its folder is 0700 and owned by root. The other
  // user must fail at the folder, which a check of the file's own mode would miss.
  const fs::path hidden = tmp() / "hidden";
  fs::create_directories(hidden);
  ::chmod(hidden.c_str(), 0700);
  std::ofstream(hidden / "file") << "x";
  ::chmod((hidden / "file").c_str(), 0644);

  struct Case {
    fs::path path;
    UserOpenStatus expected;
  };
  const Case cases[] = {
      {dir / "readable", UserOpenStatus::kOpened},  {dir / "secret", UserOpenStatus::kNoAccess},
      {hidden / "file", UserOpenStatus::kNoAccess}, {dir / "link", UserOpenStatus::kSymlink},
      {dir / "folder", UserOpenStatus::kNotRegular}, {dir / "fifo", UserOpenStatus::kNotRegular},
      {dir / "absent", UserOpenStatus::kMissing},
  };
  for (const Case& c : cases) {
    const UserOpenResult r = OpenRegularFileAsUser(c.path, kNobody, kNobody);
    EXPECT_EQ(r.status, c.expected) << c.path;
    if (r.fd >= 0) {
      // Zero-filled and larger than the 4 bytes of "data", so the buffer is a terminated string
      // for the comparison.
      char buf[8] = {};
      EXPECT_EQ(::read(r.fd, buf, sizeof buf), 4);
      EXPECT_STREQ(buf, "data");
      ::close(r.fd);
    }
  }
  // Root itself still reads the secret.
  const UserOpenResult own = OpenRegularFileAsUser(dir / "secret", 0, 0);
  EXPECT_EQ(own.status, UserOpenStatus::kOpened);
  if (own.fd >= 0) ::close(own.fd);

  // The copying form gives the same answers, and copies only what the user could read.
  const std::map<UserOpenStatus, UserCopyStatus> same = {
      {UserOpenStatus::kOpened, UserCopyStatus::kCopied},
      {UserOpenStatus::kNoAccess, UserCopyStatus::kNoAccess},
      {UserOpenStatus::kSymlink, UserCopyStatus::kSymlink},
      {UserOpenStatus::kNotRegular, UserCopyStatus::kNotRegular},
      {UserOpenStatus::kMissing, UserCopyStatus::kMissing},
  };
  const UserCopyLimits limits{1024, std::chrono::seconds(30), -1};
  for (const Case& c : cases) {
    const fs::path copy = tmp() / "copy";
    // O_TRUNC empties the file left by the previous case, so the bytes found below belong to this
    // copy alone.
    const int out = ::open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const UserCopyResult r = CopyRegularFileAsUser(c.path, kNobody, kNobody, out, limits);
    EXPECT_EQ(r.status, same.at(c.expected)) << c.path;
    char buf[16] = {};
    // pread starts at offset 0 wherever the copy left the file position. A refused source must
    // leave 0 bytes behind, and the readable one its 4.
    EXPECT_EQ(::pread(out, buf, sizeof buf, 0), c.expected == UserOpenStatus::kOpened ? 4 : 0) << c.path;
    ::close(out);
  }
}

TEST_F(CodeSigningTest, CopiesAsAUserStopAtTheDeclaredSizeAndTheLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  ::chmod(tmp().c_str(), 0755);
  const fs::path big = tmp() / "big";
  {
    std::ofstream(big) << std::string(4096, 'b');
  }
  // A file that declares 4 TB and holds nothing: refused before a byte is written.
  const fs::path sparse = tmp() / "sparse";
  std::ofstream(sparse).close();
  // Extending the file sets its size to 4 << 40 bytes without writing data, so the test needs no
  // such disk space.
  fs::resize_file(sparse, 4ull << 40);
  struct Case {
    fs::path path;
    uint64_t limit;
    UserCopyStatus expected;
    uint64_t copied;
  };
  // The limit is inclusive: 4096 bytes pass a limit of 4096 and fail one of 4095. The /proc file
  // reports size 0 yet yields text when read, so it ends as kGrew although it is far below its
  // limit of 1 << 20.
  const Case cases[] = {
      {big, 4096, UserCopyStatus::kCopied, 4096},
      {big, 4095, UserCopyStatus::kTooLarge, 0},
      {sparse, 1u << 20, UserCopyStatus::kTooLarge, 0},
      // A regular file that holds more than it declares (as /proc files do).
      {"/proc/self/status", 1u << 20, UserCopyStatus::kGrew, 0},
  };
  for (const Case& c : cases) {
    const fs::path copy = tmp() / "copy";
    const int out = ::open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const UserCopyResult r =
        CopyRegularFileAsUser(c.path, kNobody, kNobody, out, {c.limit, std::chrono::seconds(30), -1});
    EXPECT_EQ(r.status, c.expected) << c.path << " limit " << c.limit;
    EXPECT_EQ(r.copiedBytes, c.copied) << c.path;
    // Looks at the real file as well as the reported count, so a failed copy cannot have written
    // past the limit unnoticed.
    EXPECT_LE(static_cast<uint64_t>(fs::file_size(copy)), c.limit) << c.path;
    ::close(out);
  }
}

}  // namespace
}  // namespace vader::platform
