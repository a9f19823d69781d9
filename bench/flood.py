#!/usr/bin/env python3
"""Crowds of silent and slow clients against a listener on loopback.

crowd PORT PID SECONDS IDLE TRICKLERS
    keeps IDLE silent connections and TRICKLERS connections that send a byte of a
    request head every 2 s open (each reopened at once when the server closes it)
    while a normal client in a process of its own asks for / every 250 ms; prints
    the normal client's latencies and the server's most open descriptors.
stop PORT FIFO OUTFILE IDLE
    opens IDLE silent connections, writes "stop" and "show" to the program's command
    FIFO and prints how long until every connection was closed and until the program
    reported the listener stopped.
"""
import asyncio
import multiprocessing
import os
import resource
import socket
import sys
import time

HOST = "127.0.0.1"


def raise_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def connect(port, counts):
    """A new connection, counted; None (after a pause) when it could not be made."""
    try:
        connection = await asyncio.open_connection(HOST, port)
    except OSError:
        counts["refused"] += 1
        await asyncio.sleep(0.1)
        return None
    counts["opened"] += 1
    return connection


async def silent(port, stop, counts):
    while not stop.is_set():
        if not (connection := await connect(port, counts)):
            continue
        reader, writer = connection
        try:
            done = asyncio.ensure_future(reader.read())
            stopper = asyncio.ensure_future(stop.wait())
            await asyncio.wait({done, stopper}, return_when=asyncio.FIRST_COMPLETED)
            stopper.cancel()
            if not done.done():
                done.cancel()
        except OSError:
            pass
        writer.close()


async def trickler(port, stop, counts):
    head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4000
    while not stop.is_set():
        if not (connection := await connect(port, counts)):
            continue
        reader, writer = connection
        try:
            for byte in head:
                if stop.is_set():
                    break
                writer.write(bytes([byte]))
                await writer.drain()
                try:
                    data = await asyncio.wait_for(reader.read(1), 2.0)
                    if not data:
                        break  # closed by the server
                except asyncio.TimeoutError:
                    pass
        except OSError:
            pass
        writer.close()


def probe(port, seconds, results):
    """A normal client in a process of its own, as on another machine: asks for /
    every 250 ms and reports each latency in seconds, or the failure."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            with socket.create_connection((HOST, port), timeout=5) as client:
                client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                data = b""
                while chunk := client.recv(65536):
                    data += chunk
            elapsed = time.monotonic() - start
            if data.startswith(b"HTTP/1.1 200"):
                results.put(elapsed)
            else:
                results.put(f"{data[:40]!r} after {elapsed * 1000:.0f} ms")
        except OSError as error:
            results.put(f"{error!r} after {(time.monotonic() - start) * 1000:.0f} ms")
        time.sleep(0.25)


async def watch_fds(pid, stop, most):
    while not stop.is_set():
        try:
            most[0] = max(most[0], len(os.listdir(f"/proc/{pid}/fd")))
        except OSError:
            most[1] = False  # the program is gone
        await asyncio.sleep(0.2)


async def crowd(port, pid, seconds, idle, tricklers):
    stop = asyncio.Event()
    counts = {"opened": 0, "refused": 0}
    most = [0, True]
    tasks = [asyncio.ensure_future(silent(port, stop, counts)) for _ in range(idle)]
    tasks += [asyncio.ensure_future(trickler(port, stop, counts)) for _ in range(tricklers)]
    tasks.append(asyncio.ensure_future(watch_fds(pid, stop, most)))
    await asyncio.sleep(2)  # the crowd in place first
    results = multiprocessing.Queue()
    client = multiprocessing.Process(target=probe, args=(port, seconds, results))
    client.start()
    await asyncio.sleep(seconds)
    while client.is_alive():
        await asyncio.sleep(0.1)
    stop.set()
    await asyncio.wait(tasks, timeout=10)
    latencies, failures = [], []
    while not results.empty():
        result = results.get()
        (latencies if isinstance(result, float) else failures).append(result)
    latencies.sort()
    if latencies:
        pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
        print(f"normal client: {len(latencies)} answers, {len(failures)} failures; "
              f"latency p50 {pick(0.5):.1f} ms, p99 {pick(0.99):.1f} ms, max {latencies[-1] * 1000:.1f} ms")
    else:
        print(f"normal client: no answer, {len(failures)} failures")
    for failure in failures[:3]:
        print(f"  failure: {failure}")
    print(f"crowd connections opened: {counts['opened']} (connect failures {counts['refused']}); "
          f"program's most open descriptors: {most[0]}; program alive: {'yes' if most[1] and os.path.exists(f'/proc/{pid}') else 'NO'}")


async def stop_with_idle(port, fifo, outfile, idle):
    writers = []
    for _ in range(idle):
        reader, writer = await asyncio.open_connection(HOST, port)
        writers.append((reader, writer))
    await asyncio.sleep(1)
    before = open(outfile, "rb").read().count(b"Listener: stopped")
    start = time.monotonic()
    with open(fifo, "w") as commands:
        commands.write("stop\nshow\n")
    await asyncio.gather(*(reader.read() for reader, _ in writers))
    closed = time.monotonic() - start
    while open(outfile, "rb").read().count(b"Listener: stopped") == before:
        await asyncio.sleep(0.005)
    stopped = time.monotonic() - start
    for _, writer in writers:
        writer.close()
    print(f"stop with {idle} idle connections: all closed after {closed * 1000:.0f} ms, "
          f"listener reported stopped after {stopped * 1000:.0f} ms")


def main():
    raise_limit()
    mode = sys.argv[1]
    if mode == "crowd":
        port, pid, seconds, idle, tricklers = (int(a) for a in sys.argv[2:7])
        asyncio.run(crowd(port, pid, seconds, idle, tricklers))
    elif mode == "stop":
        asyncio.run(stop_with_idle(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
