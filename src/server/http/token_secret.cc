/*
 * Makes a random token in text form that needs no escaping in URLs.
 */
#include "server/http/token_secret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace yav::server {

Expected<std::string> newTokenSecret() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("no randomness for a token");
  unsigned char b64[64];
  // 32 bytes encode to 44 characters ending in one "=", so 43 follow the prefix.
  const int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  std::string token = "yav_";
  for (int i = 0; i < n; ++i) {
    const char c = static_cast<char>(b64[i]);
    if (c == '=') break;
    token += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return token;
}

}  // namespace yav::server
