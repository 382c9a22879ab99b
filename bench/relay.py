#!/usr/bin/env python3
"""A far link between two programs on this machine: a TCP relay that holds every chunk back.

    relay.py PORT_FILE TARGET_PORT [--delay SECONDS] [--rate BYTES] [--seconds LIMIT]

Listens on 127.0.0.1 (a port of the system's choice, written to PORT_FILE once it listens) and
relays each connection to 127.0.0.1:TARGET_PORT. Every chunk read on either side is written to the
other side DELAY seconds (0.05 unless given) after it arrived, in the order it arrived, so that a
round trip costs twice the delay as on a link far away; the bandwidth stays that of the loopback,
unless RATE bytes a second is given: then what the server sends, over all connections together,
goes no faster, as through one community mirror's link.
The kernel here has no netem, and a relay of its own needs no privileges. The relay ends by
itself after LIMIT seconds (900 unless given), in case whoever started it could not stop it.
"""
import argparse
import asyncio
import collections
import os
import sys

CHUNK = 256 << 10
# Bytes held back in one direction at most; past it the relay stops reading that side, so that a
# sender faster than its reader is slowed as a real link would slow it, not buffered without end.
MOST_HELD = 64 << 20


class Bucket:
    """Bytes a second over every connection together: each write waits its turn."""

    def __init__(self, rate):
        self.rate = rate
        self.free = 0.0

    async def take(self, n):
        loop = asyncio.get_running_loop()
        turn = max(loop.time(), self.free)
        self.free = turn + n / self.rate
        wait = turn - loop.time()
        if wait > 0:
            await asyncio.sleep(wait)


async def pump(reader, writer, delay, bucket=None):
    loop = asyncio.get_running_loop()
    held = collections.deque()  # (when to write, bytes); b"" is the end of the stream
    state = {"bytes": 0}
    arrived = asyncio.Event()
    room = asyncio.Event()
    room.set()

    async def read():
        try:
            while True:
                await room.wait()
                data = await reader.read(CHUNK)
                held.append((loop.time() + delay, data))
                state["bytes"] += len(data)
                if state["bytes"] > MOST_HELD:
                    room.clear()
                arrived.set()
                if not data:
                    return
        except (ConnectionError, OSError):
            held.append((loop.time() + delay, b""))
            arrived.set()

    async def write():
        try:
            while True:
                while not held:
                    arrived.clear()
                    await arrived.wait()
                when, data = held.popleft()
                wait = when - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    await writer.drain()
                    return
                if bucket:
                    for at in range(0, len(data), 16 << 10):
                        piece = data[at:at + (16 << 10)]
                        await bucket.take(len(piece))
                        writer.write(piece)
                        await writer.drain()
                else:
                    writer.write(data)
                    await writer.drain()
                state["bytes"] -= len(data)
                if state["bytes"] <= MOST_HELD:
                    room.set()
        except (ConnectionError, OSError):
            pass

    reading = asyncio.ensure_future(read())
    await write()
    reading.cancel()


async def serve(port_file, target, delay, limit, rate):
    bucket = Bucket(rate) if rate else None

    async def relay(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        tasks = [
            asyncio.ensure_future(pump(client_reader, server_writer, delay)),
            asyncio.ensure_future(pump(server_reader, client_writer, delay, bucket)),
        ]
        # A side that closes ends its direction; the connection ends when both have.
        await asyncio.gather(*tasks, return_exceptions=True)
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(relay, "127.0.0.1", 0, backlog=256)
    port = server.sockets[0].getsockname()[1]
    partial = port_file + ".part"
    with open(partial, "w") as f:
        f.write(f"{port}\n")
    os.replace(partial, port_file)  # whoever waits for the file reads a whole port
    async with server:
        try:
            await asyncio.wait_for(server.serve_forever(), limit)
        except asyncio.TimeoutError:
            print("relay: ended after its time limit", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port_file")
    parser.add_argument("target", type=int)
    parser.add_argument("--delay", type=float, default=0.05)
    parser.add_argument("--seconds", type=float, default=900)
    parser.add_argument("--rate", type=float, default=0)
    args = parser.parse_args()
    asyncio.run(serve(args.port_file, args.target, args.delay, args.seconds, args.rate))


if __name__ == "__main__":
    main()
