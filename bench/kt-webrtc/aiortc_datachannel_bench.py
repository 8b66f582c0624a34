"""The data-channel figures of webrtc_bench, measured between two aiortc peers on this machine
for comparison: MB/s on a reliable ordered channel (1 MiB in 64 KiB messages per round) and
messages/s for 100-byte messages on an unordered channel without retransmissions.

Run by hand with Debian's interpreter: /usr/bin/python3 bench/kt-webrtc/aiortc_datachannel_bench.py
Both peers use 127.0.0.1 only.
"""
import asyncio
import time

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection


async def connected_pair():
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    a = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    b = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    files = a.createDataChannel("files")
    inp = a.createDataChannel("input", ordered=False, maxRetransmits=0)
    remote = {}
    ready = asyncio.get_running_loop().create_future()

    @b.on("datachannel")
    def on_channel(ch):
        remote[ch.label] = ch
        if len(remote) == 2 and not ready.done():
            ready.set_result(True)

    await a.setLocalDescription(await a.createOffer())
    await b.setRemoteDescription(a.localDescription)
    await b.setLocalDescription(await b.createAnswer())
    await a.setRemoteDescription(b.localDescription)
    await asyncio.wait_for(ready, 30)
    while files.readyState != "open" or inp.readyState != "open":
        await asyncio.sleep(0.01)
    return a, b, files, inp, remote


async def measure(channel, remote, size, count, rounds):
    """Seconds until the last message arrived, and how many arrived: an unreliable channel may
    lose some, so a round ends when all arrived or nothing came for five seconds."""
    got = 0
    total = 0
    last = time.perf_counter()

    @remote.on("message")
    def on_message(message):
        nonlocal got, total, last
        got += 1
        total += 1
        last = time.perf_counter()

    payload = bytes(size)
    start = time.perf_counter()
    for _ in range(rounds):
        got = 0
        for _ in range(count):
            channel.send(payload)
        while got < count and time.perf_counter() - last < 5.0:
            await asyncio.sleep(0.001)
    return last - start, total


async def main():
    rounds = 3
    a, b, files, inp, remote = await connected_pair()
    t, n = await measure(files, remote["files"], 64 * 1024, 16, rounds)
    print(f"aiortc reliable ordered: {n * 64 * 1024 / t / 2**20:.2f} MiB/s ({n} messages)")
    await a.close()
    await b.close()
    a, b, files, inp, remote = await connected_pair()
    t, n = await measure(inp, remote["input"], 100, 1000, rounds)
    print(f"aiortc unordered 100-byte: {n / t:.0f} messages/s ({n} of {rounds * 1000} arrived)")
    await a.close()
    await b.close()


asyncio.run(main())
