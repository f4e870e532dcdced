#include "tools/common/processes.h"

#include "base/command_line.h"
#include "base/console.h"
#include "base/strings.h"

namespace velmor {

Outcome<std::string> ProcessPath(Host& host, const std::string& processName) {
    // The name goes between the quotes as it is: callers pass image names of
    // their own, never outside input.
    const std::vector<std::string> args = {"process", "where", "name='" + processName + "'", "get",
                                           "executablepath"};
    auto failed = [&](const Error& err) -> Outcome<std::string> {
        return {{}, {Errorf("При поиске процесса %s произошла ошибка: %s", processName, err.text()),
                     true}};
    };
    Result<std::string> wmic = host.FindProgram("wmic");
    if (wmic.err) return failed(wmic.err);
    Result<std::string> out = host.RunChild(wmic.value, args, platform::ChildOutput::StdoutOnly);
    if (out.err) return failed(out.err);

    const std::string text = out.value;
    const size_t headerEnd = text.find('\n');
    if (headerEnd == std::string::npos)
        return {{}, Errorf("процесс %s не найден: wmic не вывел ни одной строки после заголовка",
                           processName)};
    const size_t lineEnd = text.find('\n', headerEnd + 1);
    std::string line = text.substr(
        headerEnd + 1, lineEnd == std::string::npos ? std::string::npos : lineEnd - headerEnd - 1);
    if (TrimSpace(line).empty())
        return {{}, Errorf("wmic не сообщил путь к исполняемому файлу процесса %s", processName)};
    return {std::move(line), {}};
}

Result<std::string> RunProgram(Host& host, const logger::Logger& log, const std::string& execPath,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& hiddenValues) {
    const std::string path = TrimSpace(execPath);
    Result<std::string> program = host.FindProgram(path);
    log.Info("Запуск программы " + path);

    std::string shown = program.err ? path : program.value;
    for (const std::string& a : args) {
        shown += ' ';
        shown += a;
    }
    PrintLine(MaskHiddenValues(shown, hiddenValues, kHiddenMask));

    if (program.err) return {{}, program.err};
    Result<std::string> out = host.RunChild(program.value, args, platform::ChildOutput::Merged);
    return {out.value, out.err};
}


}  // namespace velmor
