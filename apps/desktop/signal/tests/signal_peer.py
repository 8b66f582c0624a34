"""An independent WebSocket peer for the signalling client's tests, on Debian's python3-websockets.

    signal_peer.py MODE [CERT KEY]

Listens on 127.0.0.1 (TLS when CERT and KEY are given), prints "port N", then serves each
connection by MODE and prints one "report {json}" line when it ends:
  script    sends a binary message, a text that is not JSON and a "hosting" message, then
            records every text it receives until the client closes
  bad_utf8  sends a text frame that is not UTF-8
  oversize  sends the header of a frame longer than the client accepts
  big_frame sends the header of a text frame of 16 MiB + 1 byte, within the message limit
  fragments sends a binary message of 16 MiB in one frame, one of 24 MiB in three frames of
            8 MiB, then "hosting", then a close frame
  close     sends "hosting", then a close frame
"""
import asyncio
import json
import ssl
import struct
import sys

import websockets


async def main():
    mode = sys.argv[1]
    tls = None
    if len(sys.argv) == 4:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[2], sys.argv[3])
    seen = {}

    def process_request(path, headers):
        seen["path"] = path
        seen["headers"] = [name for name, _ in headers.raw_items()]
        return None

    async def handler(ws, *_):
        report = {"path": seen.get("path"), "headers": seen.get("headers"), "messages": []}
        try:
            if mode == "script":
                await ws.send(b"\x00\x01")
                await ws.send("not json")
                await ws.send('{"type":"hosting","code":"ABC-123"}')
                async for msg in ws:
                    report["messages"].append(msg)
            elif mode == "bad_utf8":
                ws.transport.write(b"\x81\x02\xff\xfe")
                await ws.wait_closed()
            elif mode == "oversize":
                ws.transport.write(b"\x81\x7f" + struct.pack("!Q", 64 * 1024 * 1024 + 1))
                await ws.wait_closed()
            elif mode == "big_frame":
                ws.transport.write(b"\x81\x7f" + struct.pack("!Q", 16 * 1024 * 1024 + 1))
                await ws.wait_closed()
            elif mode == "fragments":
                mib = 1024 * 1024
                await ws.send(bytes(16 * mib))
                await ws.send([bytes(8 * mib), bytes(8 * mib), bytes(8 * mib)])
                await ws.send('{"type":"hosting","code":"ABC-123"}')
                await ws.close()
            elif mode == "close":
                await ws.send('{"type":"hosting","code":"ABC-123"}')
                await ws.close()
        except websockets.ConnectionClosed:
            pass
        report["close_code"] = ws.close_code
        report["close_reason"] = ws.close_reason
        print("report " + json.dumps(report), flush=True)

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=tls, compression=None,
                                process_request=process_request, max_size=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(f"port {port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
