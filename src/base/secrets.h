// The secrets of the run (passwords, the AppRole secret id, Vault tokens).
// Once registered, a secret is replaced by the fixed mask in every text that
// goes to the console or a log, whoever wrote the text: a server that echoes
// a credential in its error message must not put it on screen.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

// The fixed mask that stands in for a hidden value.
inline constexpr const char* kHiddenMask = "********";

// Adds value to the run's secrets. An empty value is ignored.
void HideSecret(std::string_view value);

// The text with every occurrence of every registered secret replaced by the
// mask; longer secrets are replaced first, so one that contains another is
// hidden whole.
std::string MaskSecrets(std::string_view text);

// Forgets every registered secret (tests).
void ForgetSecrets();

}  // namespace velmor
