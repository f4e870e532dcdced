"""Running a program of the suites and what a run left behind: its exit
status, both output streams and the two logs of its working folder. The
native suite and the one under Wine share it."""
import pathlib
import subprocess


class Run:
    """The outcome of one run: exit status, the bytes of both streams (the
    text properties decode them as UTF-8 and fail on anything else) and the
    log files of the working folder."""

    def __init__(self, proc, workdir):
        """proc: what subprocess.run returned (or a CompletedProcess made
        for a process the test started itself)."""
        self.status = proc.returncode
        self.out_bytes = proc.stdout or b""
        self.err_bytes = proc.stderr or b""
        self.workdir = pathlib.Path(workdir)

    @property
    def out(self):
        return self.out_bytes.decode("utf-8")

    @property
    def err(self):
        return self.err_bytes.decode("utf-8")

    def log_bytes(self, name):
        path = self.workdir / "logs" / name
        return path.read_bytes() if path.exists() else None

    def log(self, name):
        data = self.log_bytes(name)
        return None if data is None else data.decode("utf-8")

    @property
    def output_log(self):
        return self.log("output.log")

    @property
    def error_log(self):
        return self.log("error.log")

    def everything(self):
        """Console and both logs together, for secret checks."""
        return "\n".join(x or "" for x in (self.out, self.err, self.output_log, self.error_log))

    def answer(self):
        """What velmor_probe printed between its "<<<" and ">>>" lines; None
        when it printed none."""
        from support.probe import answer
        return answer(self)

    def error(self):
        """The text of an error that velmor_probe got back ("error: TEXT")."""
        from support.probe import error
        return error(self)

    def __repr__(self):
        return (f"Run(status={self.status}, out={self.out_bytes[-2000:]!r}, "
                f"err={self.err_bytes[-2000:]!r})")


def run(cmd, cwd, env=None, timeout=60):
    """Runs cmd in the folder cwd with an empty standard input and both
    output streams in pipes, as under a scheduler that collects them; env is
    the whole environment (None: this process's)."""
    proc = subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return Run(proc, cwd)


def finish(proc, workdir, timeout=60):
    """Waits for a program that a test started itself with both streams in
    pipes (subprocess.Popen), killing it should it outlive timeout."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return Run(subprocess.CompletedProcess(proc.args, proc.returncode, out, err), workdir)
