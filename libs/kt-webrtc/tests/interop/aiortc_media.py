"""Media peer for the interop test, using aiortc's own negotiation, codecs and RTP stack.

"receive": reads an offer (until a line "."), answers it and prints the answer then "."; then
decodes every track that arrives and prints "frames <mid> <kind> <count> <width> <height>" for
each track every 250 ms (width and height 0 for audio).
"send <file>": plays the file (made by ffmpeg in the test) through MediaPlayer, offers its video
and audio tracks and prints the offer then "."; reads the answer (until "."), applies it and
prints "ok".
Both run until the test closes stdin. A failure is printed as "error <text>" then ".".
"""
import asyncio
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.contrib.media import MediaPlayer
from aiortc.mediastreams import MediaStreamError

from peer_io import read_block, say


async def until_stdin_closes():
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


async def gathered(pc):
    while pc.iceGatheringState != "complete":
        await asyncio.sleep(0.02)


async def receive(pc):
    counts = {}  # mid -> [kind, frames, width, height]

    @pc.on("track")
    def on_track(track):
        mid = next(t.mid for t in pc.getTransceivers() if t.receiver.track is track)
        seen = counts.setdefault(mid, [track.kind, 0, 0, 0])

        async def consume():
            while True:
                try:
                    frame = await track.recv()
                except MediaStreamError:
                    return
                seen[1] += 1
                if track.kind == "video":
                    seen[2], seen[3] = frame.width, frame.height

        asyncio.ensure_future(consume())

    offer = await asyncio.get_running_loop().run_in_executor(None, read_block)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    await gathered(pc)
    say(pc.localDescription.sdp)

    async def report():
        while True:
            await asyncio.sleep(0.25)
            for mid, (kind, frames, width, height) in counts.items():
                print("frames", mid, kind, frames, width, height, flush=True)

    reporter = asyncio.ensure_future(report())
    await until_stdin_closes()
    reporter.cancel()


async def send(pc, path):
    player = MediaPlayer(path)
    pc.addTrack(player.video)
    pc.addTrack(player.audio)
    await pc.setLocalDescription(await pc.createOffer())
    await gathered(pc)
    say(pc.localDescription.sdp)
    answer = await asyncio.get_running_loop().run_in_executor(None, read_block)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    print("ok", flush=True)
    await until_stdin_closes()


async def main(mode, args):
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        if mode == "receive":
            await receive(pc)
        else:
            await send(pc, args[0])
    except Exception as e:
        say("error " + repr(e))
    await pc.close()


asyncio.run(main(sys.argv[1], sys.argv[2:]))
