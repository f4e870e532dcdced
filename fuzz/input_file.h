// For targets whose parser reads a file: the input written to a file of this
// process's own (in a folder under TMPDIR, removed at exit), so that the real
// entry point opens and reads it as a run would.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velmor::fuzz {

inline const std::string& InputFile(const std::uint8_t* data, std::size_t size) {
    static std::string dir;
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmor-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        std::atexit([] {
            ::unlink((dir + "/input").c_str());
            ::rmdir(dir.c_str());
        });
        return dir + "/input";
    }();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) std::abort();
    return path;
}

}  // namespace velmor::fuzz
