// The secrets of the run (passwords, the AppRole secret id, Vault tokens).
// Once registered, a secret is replaced by the fixed mask in every text that
// goes to the console or a log, whoever wrote the text: a server that echoes
// a credential in its error message must not put it on screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// The fixed mask that stands in for a hidden value.
inline constexpr const char* kHiddenMask = "********";

// Values shorter than this are not masked in foreign texts: a one- or
// two-letter value is found inside ordinary words, and masking it there would
// garble every message and show, by the gaps, what the value is.
inline constexpr size_t kMinMaskedSecret = 4;

// Adds value to the run's secrets. A value shorter than kMinMaskedSecret
// bytes is ignored.
void HideSecret(std::string_view value);

// The text with every occurrence of every registered secret replaced by the
// mask; longer secrets are replaced first, so one that contains another is
// hidden whole.
std::string MaskSecrets(std::string_view text);

// The text with every occurrence of each non-empty hidden value replaced by
// mask. Occurrences that overlap, also of different values, are covered by
// one mask together, so no piece of any value stays visible. The one masking
// rule of the program: the run's registered secrets, a child program's
// hidden values and a SQL driver's password forms all go through it.
std::string MaskHiddenValues(std::string_view text, const std::vector<std::string>& hidden,
                             std::string_view mask = kHiddenMask);

// Forgets every registered secret (tests).
void ForgetSecrets();

}  // namespace velmor
