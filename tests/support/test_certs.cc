/*
 * Makes keys and X.509 certificates in memory with OpenSSL, returns them as PEM text, and manages
 * temporary directories for test files. One set is a CA, a server certificate signed by it and an
 * unrelated CA, all built by the same function; a process-wide set is made on first use. Keys and
 * certificates are held by owning pointers, so when a failed step throws, what was built so far is
 * freed.
 */
#include "support/test_certs.h"

#include <fcntl.h>
#include <ftw.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tarnwick::test_support {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Reports the oldest error in this thread's OpenSSL queue, then empties the queue so that a later
// failure does not show a stale reason.
[[noreturn]] void Fail(const char* what) {
  std::string text = std::string("test certificates: ") + what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

Key NewKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "EC P-256 key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context names both certificates because some values are computed from them: "hash" from
  // the subject's public key, "keyid:always" from the issuer's subject key identifier.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(extension != nullptr, value);
  // X509_add_ext stores a copy, so the extension is freed here in any case, and before Check,
  // which may throw.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  Check(added, "adding an extension");
}

// Returns a certificate for `key` named `common_name`, valid from an hour ago
// for a day, signed by `issuer_key` (self-signed when `issuer` is null).
Cert NewCertificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                    EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  Check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");

  // A random serial: two runs must never hand out the same issuer/serial.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // At most 63 bits keep the serial positive and within eight bytes.
  Check(serial != nullptr &&
            BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
        "serial");
  // Writes into the serial the certificate already owns, so the returned pointer is only tested
  // and not freed.
  Check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) !=
            nullptr,
        "serial");

  // Both offsets are seconds from now: -3600 and +86400, a window of 25 hours.
  Check(
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
          X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr,
      "validity");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(
      X509_NAME_add_entry_by_txt(
          name, "CN", MBSTRING_ASC,
          reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1,
      "subject");
  // A self-signed certificate is its own signer, so its subject must be set before it is copied as
  // the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1,
        "issuer");
  // Must come before the extensions, as the subject key identifier is a hash of this key.
  Check(X509_set_pubkey(cert.get(), key) == 1, "public key");

  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    // Fails unless the issuer has a subject key identifier; CAs made here get theirs from the call
    // above the branch.
    AddExtension(cert.get(), signer, NID_authority_key_identifier,
                 "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints,
                 "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage,
                 "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients check the host they dialled against these names, so the server must be reached as
    // localhost or 127.0.0.1.
    AddExtension(cert.get(), signer, NID_subject_alt_name,
                 "DNS:localhost,IP:127.0.0.1");
  }
  // Comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, hence the test for more than 0.
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key,
                  EVP_sha256()) > 0,
        "signing");
  return cert;
}

template <typename Write>
std::string ToPem(Write write) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  Check(out != nullptr && write(out.get()) == 1, "PEM encoding");
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied into the string before it is freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string CertPem(X509* cert) {
  return ToPem([cert](BIO* out) { return PEM_write_bio_X509(out, cert); });
}

std::string KeyPem(EVP_PKEY* key) {
  return ToPem([key](BIO* out) {
    // No cipher and no passphrase: the key is written unencrypted.
    return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr,
                                    nullptr);
  });
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

}  // namespace

TestCertificates TestCertificates::Generate() {
  const Key ca_key = NewKey();
  const Cert ca =
      NewCertificate(ca_key.get(), "tarnwick test CA", nullptr, nullptr);
  const Key server_key = NewKey();
  const Cert server =
      NewCertificate(server_key.get(), "localhost", ca.get(), ca_key.get());
  const Key other_key = NewKey();
  const Cert other = NewCertificate(other_key.get(), "tarnwick unrelated CA",
                                    nullptr, nullptr);

  TestCertificates certs;
  certs.ca_cert = CertPem(ca.get());
  certs.server_cert = CertPem(server.get());
  certs.server_key = KeyPem(server_key.get());
  certs.other_ca_cert = CertPem(other.get());
  return certs;
}

TempDir::TempDir() {
  // An empty TMPDIR counts as unset.
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/tarnwick-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " +
                             std::strerror(errno));
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits contents before their directory, which remove() needs to be empty. FTW_PHYS
  // does not follow symbolic links, so a link goes and its target stays. Errors are ignored.
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::WriteFile(std::string_view name,
                               std::string_view contents) {
  const std::string path = path_ + "/" + std::string(name);
  // An existing file is emptied first; a new one is readable and writable by its owner only.
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  }
  size_t done = 0;
  // One write may take only part: if 4 of 10 bytes go out, the next starts at offset 4 with 6
  // left. An interrupted write is repeated.
  while (done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may change errno.
      const int error = errno;
      close(fd);
      throw std::runtime_error("write " + path + ": " + std::strerror(error));
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

std::string TempDir::MakeDir(std::string_view name) {
  const std::string path = path_ + "/" + std::string(name);
  // Throws too when the directory already exists or its parent does not.
  if (mkdir(path.c_str(), 0700) != 0) {
    throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
  }
  return path;
}

const TestCertificates& Certificates() {
  // Initialisation of the static runs once even with concurrent callers; if generation throws, the
  // next call tries again. The set is never deleted, so references to it stay valid in destructors
  // that run at exit.
  static const auto* certs =
      new TestCertificates(TestCertificates::Generate());  // used until exit
  return *certs;
}

}  // namespace tarnwick::test_support
