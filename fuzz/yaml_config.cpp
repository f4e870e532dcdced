// The configuration file. The input is the file's content, loaded as a run
// loads it, in both layouts: the whole settings record, and the Vault
// settings at the top level of the file.
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = velmor::fuzz::InputFile(data, size);
    velmor::config::GetAllConf(path);
    velmor::config::GetVaultConf(path);
    return 0;
}
