"""Lays out the 1C:Enterprise platform's stand-ins for scripts/demo.sh,
outside pytest (the platform does not run on Linux):

    VELMOR_STANDINS=BUILD/standins python3 onec_serve.py FOLDER CLUSTER_UID

installs 1cv8.exe and rac.exe (the stand-ins of tests/tools: they check
their arguments as the real programs do) under FOLDER/1cv8/<version>/bin,
the client set to report a created infobase and rac to know the cluster
CLUSTER_UID, beside the stand-ins of the cluster manager and the
administration service, which the demo runs velmor among
(support/among.py). Writes FOLDER/onec.env: RMNGR and RAS (their paths) and
TMPDIR (where the client's log goes)."""
import pathlib
import shlex
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from support import standins  # noqa: E402
from support.serve import publish  # noqa: E402


def lay_out(folder, cluster):
    folder = pathlib.Path(folder)
    platform = standins.Platform(folder / "1cv8")
    platform.configure("1cv8", verdict="success")
    platform.configure("rac", cluster=cluster)
    (folder / "temp").mkdir(exist_ok=True)
    values = {"RMNGR": str(platform.rmngr), "RAS": str(platform.ras),
              "TMPDIR": str(folder / "temp")}
    publish(folder / "onec.env", "".join(f"{k}={shlex.quote(v)}\n" for k, v in values.items()))


if __name__ == "__main__":
    lay_out(sys.argv[1], sys.argv[2])
