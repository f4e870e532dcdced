// The configuration file. The input is the file's content, loaded as a run
// loads it, in both layouts: the whole settings record, and the Vault
// settings at the top level of the file. Where both readers decode the file,
// they must name the same unknown keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "config/config.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velmor::config::UnknownKey;
    const std::string& path = velmor::fuzz::InputFile(data, size);
    std::vector<UnknownKey> all, vault;
    const bool allRead = !velmor::config::GetAllConf(path, &all).err;
    const bool vaultRead = !velmor::config::GetVaultConf(path, &vault).err;
    for (const UnknownKey& k : all) velmor::config::UnknownKeyWarning(k);
    if (allRead && vaultRead) {
        if (all.size() != vault.size()) std::abort();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].key != vault[i].key || all[i].line != vault[i].line ||
                all[i].nearest != vault[i].nearest)
                std::abort();
    }
    return 0;
}
