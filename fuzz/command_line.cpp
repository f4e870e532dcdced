// The command line. The input is the program's words, each ended by a NUL
// byte (a real argument holds any byte but NUL; bytes after the last NUL make
// one more word): the first is the program's path as started, the others are
// what follows it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(std::move(word));
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.empty()) words.emplace_back();

    const std::string program = velmor::config::ProgramName(words.front());
    words.erase(words.begin());
    velmor::config::ParseCommandLine(words, program);
    return 0;
}
