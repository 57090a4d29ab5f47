#ifndef TARNWICK_PROXY_TRUST_STORE_H_
#define TARNWICK_PROXY_TRUST_STORE_H_

#include <string>

#include "proxy/command_line.h"

namespace tarnwick::proxy {

// Returns the system's trusted root certificates as one PEM text: those of
// the bundle file (`SSL_CERT_FILE`, else OpenSSL's default file) and of every
// file in the directories (`SSL_CERT_DIR`, colon-separated, else OpenSSL's
// default directory), each certificate once. Empty when none was found.
std::string LoadSystemRootCertificates(const EnvLookup& env);

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_TRUST_STORE_H_
