// Helpers for the unit tests only; no program code includes this.
#pragma once

#include <filesystem>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "base/paths.h"

namespace velmor::testing_support {

// A new, empty folder of its own in the system's temporary folder, removed
// with everything in it when the object goes. The name is made unique the
// way mkdtemp does it: a random suffix, and a folder that this call itself
// created, never one that was there already. Tests that run at the same time
// (ctest -j, two builds) thus never share or remove each other's folders.
// prefix is UTF-8.
class ScopedTempDir {
public:
    explicit ScopedTempDir(std::string_view prefix = "velmor-") {
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device seed;
        std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 ^ seed());
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name(prefix);
            for (int i = 0; i < 10; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
            std::filesystem::path candidate = base / U8Path(name);
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                path_ = std::move(candidate);
                return;
            }
            if (ec) throw std::filesystem::filesystem_error("mkdtemp", candidate, ec);
        }
        throw std::runtime_error("no free name for a temporary folder in " + PathText(base));
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    // Leaves nothing behind; a test that made entries unreadable restores
    // their permissions first.
    ~ScopedTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::filesystem::path& path() const { return path_; }
    // The folder as UTF-8 text.
    std::string text() const { return PathText(path_); }

private:
    std::filesystem::path path_;
};

}  // namespace velmor::testing_support
