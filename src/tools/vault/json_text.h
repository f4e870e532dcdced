// Decoding the JSON texts that come from a Vault server. The text is outside
// input: its nesting is bounded and it is decoded without recursion, and an
// error names the place of the fault, never the text around it (which may be
// part of a secret).
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "base/error.h"

namespace velmor::vault {

using Json = nlohmann::ordered_json;

// How deep objects and arrays may nest. Vault's answers nest three levels;
// the bound also keeps every later walk over the value (its re-encoding)
// shallow.
inline constexpr size_t kMaxJsonDepth = 64;

// The value of a JSON text. what names the text in the errors ("ответ
// vault", "секрет").
Result<Json> DecodeJson(std::string_view text, std::string_view what);

}  // namespace velmor::vault
