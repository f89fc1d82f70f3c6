#!/usr/bin/env python3
"""A loopback TCP relay that adds a round trip: every chunk is passed on half the round trip
after it arrived, in each direction, in order. Stands in for a patch server far away, where
tc's netem is not available. Loopback only, and it ends by itself after --seconds.

    delay_proxy.py LISTEN_PORT TARGET_PORT [--rtt-ms 40] [--seconds 600]

Prints "ready" on standard output once it accepts connections.
"""
import argparse
import asyncio
import sys
import time

LOOPBACK = "127.0.0.1"


async def pump(reader, writer, delay):
    # Chunks keep their order; each leaves `delay` after it came in, so a stream's bandwidth
    # is untouched while its latency grows by `delay`.
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        try:
            if writer.can_write_eof():
                writer.write_eof()
        except OSError:
            pass

    sender = asyncio.ensure_future(send())
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            queue.put_nowait((time.monotonic() + delay, data))
    except OSError:
        pass
    queue.put_nowait((0, None))
    try:
        await sender
    except OSError:
        pass


async def relay(client_reader, client_writer, target_port, delay):
    try:
        server_reader, server_writer = await asyncio.open_connection(LOOPBACK, target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(
        pump(client_reader, server_writer, delay),
        pump(server_reader, client_writer, delay),
        return_exceptions=True,
    )
    for w in (server_writer, client_writer):
        w.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("listen_port", type=int)
    parser.add_argument("target_port", type=int)
    parser.add_argument("--rtt-ms", type=float, default=40.0)
    parser.add_argument("--seconds", type=float, default=600.0)
    args = parser.parse_args()
    delay = args.rtt_ms / 2000.0
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, args.target_port, delay), LOOPBACK, args.listen_port
    )
    print("ready", flush=True)
    async with server:
        try:
            await asyncio.wait_for(server.serve_forever(), timeout=args.seconds)
        except asyncio.TimeoutError:
            pass


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
