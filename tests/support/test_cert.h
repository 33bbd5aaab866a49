#pragma once
/// A throw-away certificate authority for the HTTPS tests, made in-process
/// with OpenSSL so that no test depends on external tools or on files that
/// could expire.

#include <string>
#include <vector>

namespace yav::test {

/// A PEM certificate and its PEM private key.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

/// PEM file path of the test CA. The file is created once per process in a
/// private temporary directory and removed when the process exits.
const std::string& testCaFile();

/// A server certificate signed by the test CA whose subject alternative names
/// are `names` (IP literals become IP entries, everything else DNS entries).
/// Results are cached per list of names.
const TestCertificate& testServerCertificate(const std::vector<std::string>& names);

/// The names of the regular HTTPS test server's certificate:
/// localhost, 127.0.0.1 and proxied.test.
const std::vector<std::string>& defaultServerNames();

}  // namespace yav::test
