#pragma once
/// The certificate and key that the service's TLS handshakes present
/// (HTTPS and STARTTLS). Certificate renewal tools replace the files and
/// ask for a reload (SIGHUP); the pair is then swapped in for the next
/// handshakes, while connections already encrypted keep theirs.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace yav::server {

class TlsCredentials : public std::enable_shared_from_this<TlsCredentials> {
 public:
  /// Loads the pair from the PEM files (the certificate file may hold the
  /// chain after the leaf) and makes the TLS context that serves it. The
  /// error names the setting at fault (--tls-cert or --tls-key).
  static Expected<std::shared_ptr<TlsCredentials>> load(const std::string& cert_file, const std::string& key_file);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  /// The context for the servers; each handshake on it takes the pair that
  /// is current when the handshake starts. It keeps these credentials alive.
  std::shared_ptr<boost::asio::ssl::context> context() {
    return std::shared_ptr<boost::asio::ssl::context>(shared_from_this(), context_.get());
  }
  /// Reads the files again. On success the new pair serves every later
  /// handshake; on failure the current one stays and the error says why.
  Error reload();

 private:
  struct Pair;
  TlsCredentials(std::string cert_file, std::string key_file);
  static Expected<std::shared_ptr<const Pair>> readPair(const std::string& cert_file, const std::string& key_file);
  static int selectCertificate(SSL* ssl, void* self);

  std::string cert_file_, key_file_;
  std::unique_ptr<boost::asio::ssl::context> context_;
  mutable std::mutex mu_;
  std::shared_ptr<const Pair> current_;
};

}  // namespace yav::server
