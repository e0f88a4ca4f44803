# A websocket peer for the websocket proxy's tests: one serialised message envelope per binary
# frame, sub-protocol "protobuf".
#
#   websocket_peer.py <folder>
#
# Prints "listening <port>" once bound to 127.0.0.1. Writes every envelope it receives to
# <folder>/received as "<verb> <path> <msg_id>" lines. Sends the hello (OPTIONS "/", origin
# "peer") once <folder>/hello exists, and again on the same connection once <folder>/rehello exists
# (it is removed). Answers a GET whose path ends in "/a" at once with result SUCCESS and the text
# "<path>#<msg_id>"; closes the connection on GET "/u/b", and once <folder>/close exists (it is
# removed); leaves other requests unanswered.
import asyncio
import os
import sys

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_updater import VERBS, envelope, parse  # noqa: E402


async def serve(ws, folder):
    async def hello():
        while not os.path.exists(os.path.join(folder, "hello")):
            await asyncio.sleep(0.02)
        await ws.send(envelope(7, "/", origin="peer"))
        again = os.path.join(folder, "rehello")
        while True:
            await asyncio.sleep(0.02)
            if os.path.exists(again):
                os.remove(again)
                await ws.send(envelope(7, "/", origin="peer"))

    async def closer():
        path = os.path.join(folder, "close")
        while True:
            await asyncio.sleep(0.02)
            if os.path.exists(path):
                os.remove(path)
                await ws.close()
                return

    greeter = asyncio.ensure_future(hello())
    closing = asyncio.ensure_future(closer())
    try:
        async for frame in ws:
            fields = parse(frame)
            verb = VERBS.get(fields.get(2, 0), str(fields.get(2, 0)))
            path = fields.get(3, b"").decode()
            msg_id = fields.get(1, b"").decode()
            with open(os.path.join(folder, "received"), "a") as log:
                log.write("%s %s %s\n" % (verb, path, msg_id))
            if verb == "GET" and path.endswith("/a"):
                await ws.send(envelope(1, path, msg_id, "peer", 1, "%s#%s" % (path, msg_id)))
            elif verb == "GET" and path == "/u/b":
                await ws.close()
                return
    except websockets.ConnectionClosed:
        pass
    finally:
        greeter.cancel()
        closing.cancel()


async def main():
    folder = sys.argv[1]
    async with websockets.serve(lambda ws, *_: serve(ws, folder), "127.0.0.1", 0,
                                subprotocols=["protobuf"]) as server:
        port = server.sockets[0].getsockname()[1]
        print("listening %d" % port, flush=True)
        await asyncio.Future()


asyncio.run(main())
