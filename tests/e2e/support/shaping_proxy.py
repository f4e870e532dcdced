"""A TCP proxy on 127.0.0.1 that makes a loopback link look like a far one:
every chunk it forwards is held back a fixed delay (one way), and each
connection gets at most `rate` bytes a second in each direction. It relays
bytes as they are (TLS included), so the client still talks TLS to the server
behind it and checks its certificate.

Each direction of a connection has a reader and a writer: the reader stamps
each chunk with its arrival time, the writer sends it once the delay has
passed and the connection's byte budget allows. The queue between them holds
about one delay's worth of bytes at the capped rate, so a sender is slowed by
TCP's own back-pressure, as on a real line, instead of filling our memory.

By default the cap counts from the connection's start, so time a connection
spends idle (waiting for the next request, say) is made up later at full
speed. With `burst` (bytes) idle time earns no more than that much ahead of
the rate, as on a line whose rate holds whatever the traffic: then every
round trip a client waits without sending costs it that time.

The proxy stops on stop() or after max_seconds, whichever comes first,
closing every connection.

As a program (for bench/):

    python3 shaping_proxy.py UPSTREAM_PORT PORT_FILE [DELAY_MS [RATE_BYTES [MAX_SECONDS [BURST_BYTES]]]]

forwards to 127.0.0.1:UPSTREAM_PORT, writes its own port to PORT_FILE and
serves until SIGTERM/SIGINT or MAX_SECONDS (default 3600)."""
import collections
import signal
import socket
import sys
import threading
import time

CHUNK = 16 * 1024


class _Pipe:
    """One direction of one connection: src -> dst, delayed and capped."""

    def __init__(self, proxy, src, dst):
        self.proxy = proxy
        self.src, self.dst = src, dst
        self.queue = collections.deque()
        self.queued = 0
        self.cond = threading.Condition()
        self.eof = False
        # about one delay's worth at the capped rate, never less than a few chunks
        self.limit = max(4 * CHUNK, int(proxy.rate * proxy.delay * 2))

    def start(self):
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._write, daemon=True).start()

    def _read(self):
        try:
            while not self.proxy.stopped.is_set():
                data = self.src.recv(CHUNK)
                with self.cond:
                    if not data:
                        break
                    self.queue.append((time.monotonic() + self.proxy.delay, data))
                    self.queued += len(data)
                    self.cond.notify_all()
                    while self.queued > self.limit and not self.proxy.stopped.is_set():
                        self.cond.wait(0.5)
        except OSError:
            pass
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def _write(self):
        started = time.monotonic()
        sent = 0
        try:
            while not self.proxy.stopped.is_set():
                with self.cond:
                    while not self.queue and not self.eof and not self.proxy.stopped.is_set():
                        self.cond.wait(0.5)
                    if not self.queue:
                        break
                    due, data = self.queue.popleft()
                    self.queued -= len(data)
                    self.cond.notify_all()
                now = time.monotonic()
                if due > now:
                    time.sleep(due - now)
                if self.proxy.burst is not None:
                    # idle time earns no more than the burst
                    earliest = time.monotonic() - (sent + self.proxy.burst) / self.proxy.rate
                    started = max(started, earliest)
                # the cap: this connection's bytes so far may not run ahead of rate
                ahead = (sent + len(data)) / self.proxy.rate - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
                self.dst.sendall(data)
                sent += len(data)
                self.proxy.forwarded += len(data)
            # the sender finished: pass the end on, the other direction goes on
            self.dst.shutdown(socket.SHUT_WR)
        except OSError:
            # one side went away: the connection is over in both directions
            for s in (self.src, self.dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class ShapingProxy:
    """start() listens on 127.0.0.1 (port 0: the system picks; see .port)
    and forwards each connection to 127.0.0.1:upstream_port."""

    def __init__(self, upstream_port, delay_ms=25, rate=8_000_000, max_seconds=600, burst=None):
        self.upstream_port = upstream_port
        self.burst = burst
        self.delay = delay_ms / 1000.0
        self.rate = float(rate)
        self.max_seconds = max_seconds
        self.stopped = threading.Event()
        self.connections = 0
        self.forwarded = 0
        self._socks = []
        self._lock = threading.Lock()
        self._listener = None

    def start(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self._listener.settimeout(0.5)
        self.port = self._listener.getsockname()[1]
        self._deadline = time.monotonic() + self.max_seconds
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    @property
    def endpoint(self):
        return f"localhost:{self.port}"

    def _accept(self):
        while not self.stopped.is_set():
            if time.monotonic() > self._deadline:
                self.stop()
                break
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            try:
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=10)
            except OSError:
                client.close()
                continue
            upstream.settimeout(None)
            client.settimeout(None)
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self.connections += 1
                self._socks += [client, upstream]
            _Pipe(self, client, upstream).start()
            _Pipe(self, upstream, client).start()

    def stop(self):
        self.stopped.set()
        if self._listener:
            try:
                self._listener.close()
            except OSError:
                pass
        with self._lock:
            socks, self._socks = self._socks, []
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    upstream, port_file = int(argv[0]), argv[1]
    delay = float(argv[2]) if len(argv) > 2 else 25
    rate = float(argv[3]) if len(argv) > 3 else 8_000_000
    max_seconds = float(argv[4]) if len(argv) > 4 else 3600
    burst = float(argv[5]) if len(argv) > 5 else None
    proxy = ShapingProxy(upstream, delay, rate, max_seconds, burst).start()
    with open(port_file + ".tmp", "w") as f:
        f.write(f"{proxy.port}\n")
    import os
    os.rename(port_file + ".tmp", port_file)
    signal.signal(signal.SIGTERM, lambda *a: proxy.stopped.set())
    signal.signal(signal.SIGINT, lambda *a: proxy.stopped.set())
    while not proxy.stopped.wait(0.5):
        if time.monotonic() > proxy._deadline:
            break
    proxy.stop()


if __name__ == "__main__":
    main(sys.argv[1:])
