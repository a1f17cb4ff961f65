#!/usr/bin/env python3
"""The two ends of bench/load_bench.sh.

  load_peers.py echo ADDR PORT
      an echo server: every line comes back.
  load_peers.py clients ADDR PORT N HOLD_FILE RELEASE_FILE LIMIT
      N connections at once (at most 200 connects in flight); each sends a
      line and reads it back; once all are open (or failed) it writes
      HOLD_FILE and waits for RELEASE_FILE, then each sends a second line and
      reads it back. Prints one line of counts:
        held H succeeded S refused R hung G failed F slowest_refusal_ms T
      held: open after the first line; succeeded: held ones whose second line
      came back too (held - succeeded were lost); refused: reset or refused
      while opening, T the longest any of them waited for that; hung: no
      answer within LIMIT; failed: anything else. Then the failures by kind.
      Every wait is bounded by LIMIT seconds.
"""

import asyncio
import collections
import os
import resource
import sys
import time


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def echo(addr, port):
    async def serve(reader, writer):
        try:
            while line := await reader.readline():
                writer.write(line)
                await writer.drain()
        except OSError:
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, addr, port, backlog=8192)
    async with server:
        await server.serve_forever()


REFUSALS = (ConnectionResetError, ConnectionRefusedError, BrokenPipeError, asyncio.IncompleteReadError)


async def clients(addr, port, count, hold_file, release_file, limit):
    deadline = time.monotonic() + limit
    failures = collections.Counter()
    opened = []
    refused = 0
    hung = 0
    slowest_refusal = 0.0
    gate = asyncio.Semaphore(200)

    async def exchange(reader, writer, text):
        writer.write(text.encode() + b"\n")
        await writer.drain()
        line = await reader.readline()
        if line.decode().strip() != text:
            raise ConnectionError("wrong echo")

    async def first(i):
        nonlocal refused, hung, slowest_refusal
        started = None
        try:
            async with gate:
                started = time.monotonic()
                reader, writer = await asyncio.wait_for(asyncio.open_connection(addr, port),
                                                        max(1, deadline - time.monotonic()))
            await asyncio.wait_for(exchange(reader, writer, f"hello {i}"), max(1, deadline - time.monotonic()))
            opened.append((i, reader, writer))
        except REFUSALS:
            refused += 1
            slowest_refusal = max(slowest_refusal, time.monotonic() - started)
        except asyncio.TimeoutError:
            hung += 1
        except (OSError, ConnectionError) as e:
            failures[type(e).__name__ + ": " + str(e)[:60]] += 1

    await asyncio.gather(*(first(i) for i in range(count)))
    with open(hold_file, "w") as f:
        f.write(f"{len(opened)}\n")
    while not os.path.exists(release_file) and time.monotonic() < deadline:
        await asyncio.sleep(0.1)

    succeeded = 0

    async def second(i, reader, writer):
        nonlocal succeeded
        try:
            await asyncio.wait_for(exchange(reader, writer, f"again {i}"), max(1, deadline - time.monotonic()))
            succeeded += 1
        except (OSError, asyncio.TimeoutError, ConnectionError) as e:
            failures["second line: " + type(e).__name__] += 1
        finally:
            writer.close()

    await asyncio.gather(*(second(*c) for c in opened))
    failed = count - len(opened) - refused - hung
    print(f"held {len(opened)} succeeded {succeeded} refused {refused} hung {hung} failed {failed} "
          f"slowest_refusal_ms {slowest_refusal * 1000:.0f}")
    for kind, n in failures.most_common(5):
        print(f"  {n} x {kind}")


def main():
    raise_file_limit()
    if sys.argv[1] == "echo":
        asyncio.run(echo(sys.argv[2], int(sys.argv[3])))
    else:
        asyncio.run(clients(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6],
                            float(sys.argv[7])))


if __name__ == "__main__":
    main()
