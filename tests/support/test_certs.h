#ifndef TARNWICK_TESTS_SUPPORT_TEST_CERTS_H_
#define TARNWICK_TESTS_SUPPORT_TEST_CERTS_H_

#include <string>
#include <string_view>

namespace tarnwick::test_support {

// Certificates made fresh at run time, so no key is ever committed. All keys
// are EC P-256; all texts are PEM. Generation throws std::runtime_error with
// OpenSSL's reason if OpenSSL fails (it does not in practice).
struct TestCertificates {
  // A self-signed CA (CA:TRUE) the proxy is told to trust.
  std::string ca_cert;
  // A server certificate signed by `ca_cert` for DNS "localhost" and IP
  // 127.0.0.1, and its private key.
  std::string server_cert;
  std::string server_key;
  // A second self-signed CA that signed nothing here: trusting only it must
  // make the server certificate fail verification.
  std::string other_ca_cert;

  // Generates a new set. Takes a few milliseconds.
  static TestCertificates Generate();
};

// One set for the whole process, generated on first use; the in-process
// fakes present it and the in-process proxy trusts its CA. Thread-safe.
const TestCertificates& Certificates();

// A directory under $TMPDIR (or /tmp) removed with everything in it when the
// object is destroyed.
class TempDir {
 public:
  // Creates the directory; throws std::runtime_error when it cannot.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `contents` to `name` inside the directory and returns its path.
  std::string WriteFile(std::string_view name, std::string_view contents);
  // Creates the subdirectory `name` and returns its path.
  std::string MakeDir(std::string_view name);

 private:
  std::string path_;
};

}  // namespace tarnwick::test_support

#endif  // TARNWICK_TESTS_SUPPORT_TEST_CERTS_H_
