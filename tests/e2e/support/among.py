"""Runs a command among processes of its own:

    python3 among.py PROGRAM... -- COMMAND [ARGUMENT...]

started as the first process of a new PID namespace with its own /proc
(support/running.py starts it so). Starts each PROGRAM, a stand-in that keeps
running (tests/tools: rmngr.exe, ras.exe, httpd.exe), from its path without
arguments, waits until each runs, then runs COMMAND with this process's
standard streams and ends with its exit status. The stand-ins end with the
namespace, when this process does; nothing else on the machine is in its
process list."""
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from support import standins  # noqa: E402


def main(argv):
    cut = argv.index("--")
    programs, command = argv[:cut], argv[cut + 1:]
    for program in programs:
        standins.before_start(program)
        proc = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        standins.wait_running(program, proc.poll)
    status = subprocess.call(command)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
