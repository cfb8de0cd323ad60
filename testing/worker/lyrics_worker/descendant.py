"""A process below the stand-in worker that sleeps until it is signalled.

``python3 descendant.py <levels> <ignore TERM: 0|1> [events file]``. With more
than one level it starts the next one below itself, so tests get a chain of the
depth they ask for. Each level records itself when an events file is given.
"""

import json
import os
import signal
import subprocess
import sys
import time
from datetime import datetime, timezone


def main() -> None:
    levels = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 1
    ignore_term = len(sys.argv) > 2 and sys.argv[2] == "1"
    events_file = sys.argv[3] if len(sys.argv) > 3 else ""
    if ignore_term:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    child_pid = None
    if levels > 1:
        child = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), str(levels - 1), "1" if ignore_term else "0", events_file],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        child_pid = child.pid
    if events_file:
        line = json.dumps(
            {
                "time": datetime.now(timezone.utc).isoformat(timespec="milliseconds"),
                "pid": os.getpid(),
                "event": "descendant_started",
                "ppid": os.getppid(),
                "levelsBelow": levels - 1,
                "childPid": child_pid,
                "ignoresSigterm": ignore_term,
            }
        )
        fd = os.open(events_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            os.write(fd, (line + "\n").encode("utf-8"))
        finally:
            os.close(fd)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
