/*
 * Builds a small certificate hierarchy by running the openssl command, then uses its keys to sign
 * payload files. The constructor makes the root first and then four leaves through Issue, because
 * issuing a CA-signed leaf reads the root's key and certificate from the folder. Sign picks a leaf
 * by its file stem, signs the payload as written to disk and appends the result to that same file.
 * The files in dir_ are the state these steps share, and a failed step throws std::runtime_error.
 */
#include "tests/support/signed_installers.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/code_signing.h"
#include "platform/process.h"

namespace vader::test {
namespace fs = std::filesystem;

namespace {

// Takes the arguments without the program name; args[0] must be the subcommand, since the error
// text quotes it. A command that doesn't start and one that exits with a failure both throw, so
// callers need no checks of their own.
void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = platform::RunProcess(argv, std::chrono::seconds(60));
  if (!r.started || !r.status.Success()) {
    throw std::runtime_error("openssl " + args[0] + " failed: " + r.error + r.output);
  }
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

SignedInstallers::SignedInstallers(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  // -nodes leaves the private key unencrypted, so neither this command nor the later signing stops
  // to ask for a passphrase.
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", (dir_ / "ca.key").string(), "-out", (dir_ / "ca.pem").string(), "-days",
           "30", "-subj", "/CN=Vader Test Root CA/O=VaderCorp Test", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  Issue("publisher", std::string("/CN=") + kPublisher + "/O=VaderCorp", "codeSigning", false);
  Issue("lookalike", std::string("/CN=") + kLookAlikePublisher + "/O=Fan Tools Ltd", "codeSigning",
        false);
  Issue("nocodesign", std::string("/CN=") + kPublisher + "/O=VaderCorp", "serverAuth", false);
  Issue("selfsigned", std::string("/CN=") + kPublisher + "/O=VaderCorp", "codeSigning", true);
}

// Leaves <name>.key and <name>.pem in dir_, the pair Sign looks up by the same stem. A self-signed
// leaf comes from one req -x509 call; the others need a request first and then a certificate
// signed with the CA key.
void SignedInstallers::Issue(const std::string& name, const std::string& subject,
                             const std::string& usage, bool selfSigned) const {
  const std::string key = (dir_ / (name + ".key")).string();
  const std::string cert = (dir_ / (name + ".pem")).string();
  if (selfSigned) {
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj", subject, "-addext",
             "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=" + usage});
    return;
  }
  const std::string csr = (dir_ / (name + ".csr")).string();
  const std::string ext = (dir_ / (name + ".ext")).string();
  // The temporary stream is closed at the end of this statement, so the extensions are on disk
  // before openssl reads them.
  std::ofstream(ext) << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                     << "extendedKeyUsage=" << usage << "\n";
  Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", key, "-out", csr, "-subj", subject});
  // Shared by all instances in the process, so leaves get different serial numbers; it is raised
  // before use, so the first one is 1001.
  static int serial = 1000;
  Openssl({"x509", "-req", "-in", csr, "-CA", (dir_ / "ca.pem").string(), "-CAkey",
           (dir_ / "ca.key").string(), "-set_serial", std::to_string(++serial), "-days", "30",
           "-extfile", ext, "-out", cert});
}

void SignedInstallers::Sign(const fs::path& path, const std::string& payload, Signer signer) const {
  const char* name = "publisher";
  switch (signer) {
    case Signer::kPublisher:
      break;
    case Signer::kLookAlike:
      name = "lookalike";
      break;
    case Signer::kNoCodeSigning:
      name = "nocodesign";
      break;
    case Signer::kSelfSigned:
      name = "selfsigned";
      break;
  }
  {
    // The inner block closes the stream, so the whole payload is written before openssl opens the
    // file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << payload;
  }
  // The signature goes through a file beside the installer, so "setup.sh" uses "setup.sh.p7s" for
  // a moment. It covers the payload alone, as the trailer is appended afterwards.
  const fs::path der = path.string() + ".p7s";
  Openssl({"cms", "-sign", "-binary", "-in", path.string(), "-signer",
           (dir_ / (std::string(name) + ".pem")).string(), "-inkey",
           (dir_ / (std::string(name) + ".key")).string(), "-outform", "DER", "-out", der.string()});
  const std::string cms = ReadFile(der);
  fs::remove(der);
  if (!platform::AppendSignatureTrailer(path, cms)) {
    throw std::runtime_error("cannot append the signature to " + path.string());
  }
}

std::string SignedInstallers::ScriptPayload(const std::string& name) {
  // The explicit exit stops the shell before it reaches signature bytes appended after the script.
  return "#!/bin/sh\necho " + name + "\nexit 0\n";
}

std::string SignedInstallers::Sha256Base64(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  auto digest = platform::Sha256Base64(fd);
  ::close(fd);
  if (!digest) throw std::runtime_error("cannot hash " + file.string());
  return *digest;
}

}  // namespace vader::test
