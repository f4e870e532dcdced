// The configuration file. The input is the file's content; it is written to
// a file and loaded as a run loads it, in both layouts: the whole settings
// record, and the Vault settings at the top level of the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.h"

namespace {

// A folder of this process's own under TMPDIR, removed at exit.
std::string dir;

const std::string& configPath() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmor-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        std::atexit([] {
            ::unlink((dir + "/config.yaml").c_str());
            ::rmdir(dir.c_str());
        });
        return dir + "/config.yaml";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = configPath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out.flush()) std::abort();
    }
    velmor::config::GetAllConf(path);
    velmor::config::GetVaultConf(path);
    return 0;
}
