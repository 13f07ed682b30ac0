#!/usr/bin/env python3
"""A loopback HTTPS service that holds thousands of connections on one event
loop, for the waiting benchmark (bench/waiting_bench.cpp).

  hold_server.py CERT KEY

Prints its port on the first line of standard output, then answers the
commands read from standard input, one line each:

  stats     one JSON line: the requests seen per kind, and the holds open now
  release   ends every hold: streams close, held answers and uploads answer

Routes (HTTP/1.1, kept alive):
  GET  /health/live                 200
  GET  /silent                      an event-stream head and one comment, then nothing
  GET  /held                        the answer waits for "release"
  GET  /quick                       200 at once
  POST /v1/assets/uploads/presign   200 at once: the storage URL
  PUT  /storage/N                   the body is read, the answer waits for "release"
  POST /v1/assets/uploads/record    200 at once
"""

import asyncio
import json
import ssl
import sys

seen = {"silent": 0, "held": 0, "quick": 0, "presign": 0, "storage": 0, "record": 0}
holding = 0
released = None  # an asyncio.Event, made on the loop
origin = ""


def answer(status, body=b"", content_type="application/json"):
    head = f"HTTP/1.1 {status} OK\r\ncontent-type: {content_type}\r\ncontent-length: {len(body)}\r\n\r\n"
    return head.encode() + body


async def hold():
    global holding
    holding += 1
    try:
        await released.wait()
    finally:
        holding -= 1


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if length:
                await reader.readexactly(length)
            path = target.split("?", 1)[0]
            if path == "/silent":
                seen["silent"] += 1
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                             b"transfer-encoding: chunked\r\n\r\n")
                comment = b": open\n\n"
                writer.write(b"%x\r\n%s\r\n" % (len(comment), comment))
                await writer.drain()
                await hold()
                writer.write(b"0\r\n\r\n")
                await writer.drain()
                break
            if path == "/held":
                seen["held"] += 1
                await hold()
                writer.write(answer(200, b'{"held":true}'))
            elif path == "/quick":
                seen["quick"] += 1
                writer.write(answer(200, b'{"quick":true}'))
            elif path == "/health/live":
                writer.write(answer(200, b"{}"))
            elif path == "/v1/assets/uploads/presign":
                seen["presign"] += 1
                n = seen["presign"]
                body = json.dumps({"uploadUrl": f"{origin}/storage/{n}", "assetUrl": f"assets/{n}"})
                writer.write(answer(200, body.encode()))
            elif path.startswith("/storage/") and method == "PUT":
                seen["storage"] += 1
                await hold()
                writer.write(answer(200, b""))
            elif path == "/v1/assets/uploads/record":
                seen["record"] += 1
                writer.write(answer(200, b'{"url":"https://cdn.example/x"}'))
            else:
                writer.write(answer(404, b"{}"))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, ValueError):
        pass
    finally:
        writer.close()


async def commands():
    global released
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        word = line.strip()
        if word == "stats":
            print(json.dumps({**seen, "holding": holding}), flush=True)
        elif word == "release":
            released.set()
            released = asyncio.Event()
            print("released", flush=True)


async def main():
    global released, origin
    released = asyncio.Event()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=context, backlog=4096)
    port = server.sockets[0].getsockname()[1]
    origin = f"https://127.0.0.1:{port}"
    print(port, flush=True)
    await commands()


if __name__ == "__main__":
    asyncio.run(main())
