// A Vault server's answers. The input is the body of a successful answer,
// decoded as the answer to an AppRole login and as the answer to a key-value
// read; the secret that a read answer holds is then decoded as the commands
// decode it (a server's account data, a table of texts).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/vault/client.h"
#include "tools/vault/get_secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    velmor::vault::LoginFromAnswer(body);
    velmor::Result<std::string> raw = velmor::vault::SecretFromAnswer(body);
    if (!raw.err) {
        velmor::vault::DecodeServerSecret(raw.value);
        velmor::vault::DecodeSecretTable(raw.value);
    }
    return 0;
}
