"""Development stand-in for the Lyrics worker.

Started as ``python3 -m lyrics_worker.runtime_entry``. It listens on the
loopback host (on LYRICS_WORKER_PORT when given, else on a port of its own
choosing), announces itself in the owner-only readiness document and answers
``/health/ready`` and ``/health`` to callers that present its bearer token.
Tests steer its misbehaviour through a control file (see testing/README.md).
Standard library only.
"""

from __future__ import annotations

import hmac
import json
import os
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer



def _given_environment() -> dict:
    # The interpreter adds variables of its own to os.environ (LC_CTYPE under
    # the C locale); the record shows what the process was started with.
    try:
        with open("/proc/self/environ", "rb") as handle:
            items = handle.read().split(b"\0")
    except OSError:
        return dict(os.environ)
    given = {}
    for item in items:
        name, separator, value = item.partition(b"=")
        if separator:
            given[os.fsdecode(name)] = os.fsdecode(value)
    return given


ENV = _given_environment()


def _stand_in_folder() -> str | None:
    if ENV.get("STAGORA_STANDIN_DIR"):
        return ENV["STAGORA_STANDIN_DIR"]
    readiness = ENV.get("LYRICS_WORKER_READINESS_FILE")
    if readiness:
        # The readiness folder lies in the application's caches folder; the
        # runtime stand-in finds the same StandIn folder from its side.
        return os.path.join(os.path.dirname(os.path.dirname(readiness)), "StandIn")
    return None


FOLDER = _stand_in_folder()
FOLDER_EXISTS = FOLDER is not None and os.path.isdir(FOLDER)


def log(text: str) -> None:
    stamp = datetime.now(timezone.utc).isoformat(timespec="milliseconds")
    print(f"{stamp} stand-in lyrics worker[{os.getpid()}] {text}", flush=True)


def read_control() -> dict:
    if not FOLDER_EXISTS:
        return {}
    try:
        with open(os.path.join(FOLDER, "worker-control.json"), encoding="utf-8") as handle:
            parsed = json.load(handle)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as error:
        log(f"control file unreadable: {error}")
        return {}
    return parsed if isinstance(parsed, dict) else {}


_record_lock = threading.Lock()


def record(event: str, **fields) -> None:
    if not FOLDER_EXISTS:
        return
    line = json.dumps(
        {
            "time": datetime.now(timezone.utc).isoformat(timespec="milliseconds"),
            "pid": os.getpid(),
            "event": event,
            **fields,
        }
    )
    try:
        with _record_lock:
            fd = os.open(
                os.path.join(FOLDER, "worker-events.jsonl"),
                os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC,
                0o600,
            )
            try:
                os.write(fd, (line + "\n").encode("utf-8"))
            finally:
                os.close(fd)
    except OSError as error:
        log(f"cannot record {event}: {error}")


def _int(value, default=None):
    return value if isinstance(value, int) and not isinstance(value, bool) else default


# ---------------------------------------------------------------------------
# HTTP


class Handler(BaseHTTPRequestHandler):
    server_version = "StagoraStandInWorker/1"
    protocol_version = "HTTP/1.1"
    languages: list[str] = []

    def log_message(self, format, *args):  # noqa: A002 - name fixed by the base class
        log("%s %s" % (self.address_string(), format % args))

    def _send(self, status: int, value, pad_to=None) -> None:
        body = json.dumps(value).encode("utf-8")
        pad_to = _int(pad_to)
        if pad_to is not None and pad_to > len(body):
            body += b" " * (pad_to - len(body))
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def _authorised(self) -> bool:
        token = ENV.get("LYRICS_WORKER_AUTH_TOKEN", "").encode("utf-8")
        header = self.headers.get("Authorization", "")
        if not token or not header.startswith("Bearer "):
            return False
        return hmac.compare_digest(header[len("Bearer "):].encode("utf-8"), token)

    def do_GET(self):  # noqa: N802 - name fixed by the base class
        control = read_control()
        delay = _int(control.get("answerDelayMs"), 0)
        if delay > 0:
            time.sleep(delay / 1000)
        path = self.path.split("?", 1)[0]
        if path not in ("/health/ready", "/health"):
            self._send(404, {"ok": False, "error": "not_found"})
            return
        if not self._authorised():
            record("unauthorised_request", path=path)
            self._send(401, {"ok": False, "error": "unauthorized"})
            return
        if path == "/health":
            self._send(200, {"ok": True, "pid": os.getpid()})
            return
        mode = control.get("healthMode")
        if mode == "hang":
            time.sleep(3600)
            return
        if mode == "partial":
            # Promise a whole document, send half of it and stall.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "64")
            self.end_headers()
            self.wfile.write(b'{"ok": true, "pid"')
            self.wfile.flush()
            time.sleep(3600)
            return
        if mode == "close":
            self.close_connection = True
            self.connection.close()
            return
        status = _int(control.get("healthStatus"), 200)
        document = {
            "ok": control.get("healthOk", True),
            "pid": os.getpid(),
            "port": self.server.server_port,
            "alignmentLanguages": self.languages,
        }
        if status != 200:
            document = {"ok": False, "error": "stand-in health status"}
        self._send(status, document, control.get("healthPadTo"))


# ---------------------------------------------------------------------------
# Readiness document


def write_readiness(port: int, control: dict) -> None:
    target = ENV.get("LYRICS_WORKER_READINESS_FILE")
    nonce = ENV.get("LYRICS_WORKER_READINESS_NONCE", "")
    if not target:
        log("no LYRICS_WORKER_READINESS_FILE: nothing announced")
        return
    document = {
        "version": 1,
        "port": port,
        "nonce": nonce,
        "pid": os.getpid(),
        "startedAt": datetime.now(timezone.utc).isoformat(timespec="milliseconds"),
    }
    for key, value in (control.get("readinessOverrides") or {}).items():
        if value is None:
            document.pop(key, None)
        else:
            document[key] = value
    data = json.dumps(document).encode("utf-8")
    pad_to = _int(control.get("readinessPadTo"))
    if pad_to is not None and pad_to > len(data):
        data += b" " * (pad_to - len(data))
    mode = _int(control.get("readinessMode"), 0o600)
    # Written beside its final name and renamed into place, so the supervisor
    # never reads half a document.
    temporary = f"{target}.{os.getpid()}.tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
        os.fchmod(fd, mode)
    except BaseException:
        os.close(fd)
        os.unlink(temporary)
        raise
    os.close(fd)
    os.replace(temporary, target)
    record("readiness_written", path=target, document=document, bytes=len(data), mode=mode)
    log(f"readiness written: port {port}")


# ---------------------------------------------------------------------------
# Misbehaviour


def spawn_descendants(levels: int, ignore_term: bool) -> None:
    """Starts a chain of `levels` sleeping processes below the worker."""
    events_file = os.path.join(FOLDER, "worker-events.jsonl") if FOLDER_EXISTS else ""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "descendant.py")
    child = subprocess.Popen(
        [sys.executable, script, str(levels), "1" if ignore_term else "0", events_file],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        close_fds=True,
    )
    record("grandchild_spawned", childPid=child.pid, levels=levels, ignoresSigterm=ignore_term)
    log(f"spawned grandchild {child.pid}")


HANDLED_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
_dying_by = None


def exit_now(why: str) -> None:
    global _dying_by
    control = read_control()
    sig = control.get("exitSignal")
    record("exiting", why=why, exitCode=control.get("exitCode"), exitSignal=sig)
    log(f"exiting: {why}")
    number = getattr(signal, sig, None) if isinstance(sig, str) and sig.startswith("SIG") else None
    if isinstance(number, signal.Signals):
        # Runs on a timer thread, where handlers cannot be changed: a signal
        # this program handles is re-raised by its handler on the main thread.
        if number in HANDLED_SIGNALS:
            _dying_by = number
        os.kill(os.getpid(), number)
        time.sleep(1)
    os._exit(_int(control.get("exitCode"), 1))


def on_termination(number, _frame) -> None:
    if _dying_by == number:
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)
        return
    name = signal.Signals(number).name
    control = read_control()
    if control.get("ignoreSigterm"):
        record("signal_ignored", signal=name)
        log(f"ignoring {name}")
        return
    record("signal_received", signal=name)
    log(f"stopping on {name}")
    delay = _int(control.get("stopDelayMs"), 0)
    if delay > 0:
        time.sleep(delay / 1000)
    os._exit(0)


# ---------------------------------------------------------------------------


def watch_parent() -> None:
    """Ends the worker when the process that started it has gone (it was
    re-parented), so an orphan never holds its port against the next start."""
    parent = os.getppid()

    def watch() -> None:
        while True:
            time.sleep(0.5)
            if os.getppid() != parent:
                record("parent_gone", parentPid=parent)
                log(f"parent {parent} has gone; stopping")
                os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def choose_port(control: dict) -> int:
    forced = _int(control.get("port"))
    if forced is not None:
        return forced
    preferred = ENV.get("LYRICS_WORKER_PORT", "")
    if preferred.isdigit() and not control.get("ignorePreferredPort"):
        return int(preferred)
    return 0


def alignment_languages() -> list[str] | None:
    """The languages of LYRICS_WORKER_ALIGNMENT_ROOTS; None when it is malformed.

    The real worker loads its alignment models from these folders, so a value
    that is not a JSON object of absolute paths is a fault of the launcher."""
    text = ENV.get("LYRICS_WORKER_ALIGNMENT_ROOTS")
    if text is None:
        return []
    try:
        roots = json.loads(text)
    except ValueError:
        return None
    if not isinstance(roots, dict):
        return None
    if not all(isinstance(v, str) and v.startswith("/") and not v.endswith("/") for v in roots.values()):
        return None
    return sorted(roots)


def main() -> int:
    control = read_control()
    log(f"starting in {os.getcwd()}")
    record(
        "launch",
        ppid=os.getppid(),
        cwd=os.getcwd(),
        argv=sys.argv,
        executable=sys.executable,
        env=ENV,
    )
    languages = alignment_languages()
    if languages is None:
        log("LYRICS_WORKER_ALIGNMENT_ROOTS is not a JSON object of absolute folder paths")
        record("invalid_alignment_roots", value=ENV.get("LYRICS_WORKER_ALIGNMENT_ROOTS"))
        return 2
    Handler.languages = languages
    for number in HANDLED_SIGNALS:
        signal.signal(number, on_termination)

    if control.get("spawnGrandchild"):
        levels = _int(control.get("spawnGrandchild"), 1)
        spawn_descendants(levels if levels > 0 else 1, bool(control.get("grandchildIgnoresSigterm")))
    exit_after = _int(control.get("exitAfterMs"))
    if exit_after is not None:
        timer = threading.Timer(exit_after / 1000, exit_now, args=(f"exitAfterMs {exit_after}",))
        timer.daemon = True
        timer.start()

    if not control.get("ignoreParentExit"):
        watch_parent()

    port = choose_port(control)
    try:
        server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    except OSError as error:
        log(f"cannot listen on 127.0.0.1:{port}: {error}")
        record("listen_failed", port=port, error=str(error))
        return 1
    server.daemon_threads = True
    actual = server.server_port
    record("listening", port=actual)
    log(f"listening on 127.0.0.1:{actual}")

    if control.get("readiness", True):
        delay = _int(control.get("readinessDelayMs"), 0)
        if delay > 0:
            time.sleep(delay / 1000)
        write_readiness(actual, control)
    else:
        log("readiness not announced (control file)")

    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
