#include "base/secrets.h"

#include <algorithm>
#include <vector>

namespace velmor {

namespace {
// Longest first. One thread of control registers and masks.
std::vector<std::string>& registered() {
    static std::vector<std::string> list;
    return list;
}
}  // namespace

void HideSecret(std::string_view value) {
    if (value.size() < kMinMaskedSecret) return;
    std::vector<std::string>& list = registered();
    if (std::find(list.begin(), list.end(), value) != list.end()) return;
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const std::string& s) { return s.size() < value.size(); });
    list.insert(at, std::string(value));
}

std::string MaskSecrets(std::string_view text) {
    std::string out(text);
    for (const std::string& secret : registered()) {
        std::string::size_type at = out.find(secret);
        if (at == std::string::npos) continue;
        std::string masked;
        masked.reserve(out.size());
        std::string::size_type from = 0;
        for (; at != std::string::npos; at = out.find(secret, from)) {
            masked.append(out, from, at - from);
            masked += kHiddenMask;
            from = at + secret.size();
        }
        masked.append(out, from, std::string::npos);
        out = std::move(masked);
    }
    return out;
}

void ForgetSecrets() { registered().clear(); }

}  // namespace velmor
