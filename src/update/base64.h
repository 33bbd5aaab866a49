#pragma once
/// Strict base64 of the standard alphabet (A-Z, a-z, 0-9, "+", "/"): the
/// text must be padded with "=" to a multiple of four characters, and
/// carriage returns and line feeds anywhere in it are skipped, so text broken
/// into lines decodes as if it were one line.

#include <string>
#include <string_view>

#include "base/error.h"

namespace yav {

/// Decodes `text`; fails with "illegal base64 data at input byte N" (N counts
/// from 0 in the text as given) for a character outside the alphabet, a
/// missing or misplaced "=" or a text that ends early.
Expected<std::string> decodeBase64(std::string_view text);

/// Encodes `bytes` as padded standard base64 on one line.
std::string encodeBase64(std::string_view bytes);

}  // namespace yav
