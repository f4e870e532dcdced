/*
 * Finds the executable of a running process and runs child programs, reaching the system through
 * the Host it is given and keeping no state between calls. ProcessPath walks the host's process
 * list until a matching entry yields a path or a failure. RunProgram resolves the program, logs
 * and shows the command, and only then returns a failed search or starts the child.
 */
#include "tools/common/processes.h"

#include "base/command_line.h"
#include "base/strings.h"

namespace velmor {

Result<std::string> ProcessPath(Host& host, const std::string& processName) {
    auto failed = [&](const std::string& reason) -> Result<std::string> {
        return {{}, Errorf("При поиске процесса %s произошла ошибка: %s", processName, reason)
                        .Alone()};
    };
    Result<std::vector<platform::ProcessEntry>> list = host.Processes();
    if (list.err) return failed(list.err.text());
    for (const platform::ProcessEntry& p : list.value) {
        if (!EqualFold(p.image, processName)) continue;
        platform::ProcessImage image = host.ImagePath(p.pid);
        switch (image.failure) {
            case platform::ImageFailure::None:
                return {std::move(image.path), {}};
            case platform::ImageFailure::Gone:
                // This continues the for loop, not the switch, so a later process of the same name
                // can still answer.
                continue;
            case platform::ImageFailure::Denied:
                return failed(Sprintf("нет прав прочитать путь к исполняемому файлу процесса "
                                      "(PID %d): %s. Запустите velmor от имени администратора",
                                      p.pid, image.err.text()));
            case platform::ImageFailure::Other:
                break;
        }
        return failed(Sprintf(
            "не удалось прочитать путь к исполняемому файлу процесса (PID %d): %s", p.pid,
            image.err.text()));
    }
    // Built without failed(), so this error does not stand alone and callers can word it
    // themselves.
    return {{}, Errorf("процесс %s не найден среди запущенных процессов", processName)};
}

Result<std::string> RunProgram(Host& host, const logger::Logger& log, const std::string& execPath,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& hiddenValues) {
    const std::string path = TrimSpace(execPath);
    Result<std::string> program = host.FindProgram(path);
    log.Info("Запуск программы " + path);

    // Shows the resolved path, or the trimmed one if the search failed.
    std::string shown = program.err ? path : program.value;
    for (const std::string& a : args) {
        shown += ' ';
        shown += a;
    }
    log.Show(MaskHiddenValues(shown, hiddenValues, kHiddenMask));

    if (program.err) return {{}, program.err};
    Result<std::string> out = host.RunChild(program.value, args, platform::ChildOutput::Merged);
    // The output travels with the error, so a failing child's messages are not lost.
    return {out.value, out.err};
}


}  // namespace velmor
