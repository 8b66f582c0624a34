"""SDP peer for the interop test, using aiortc's own negotiation.

"answer": reads an offer (until a line "."), applies it as remote description, prints
aiortc's answer then ".".
"ice": like "answer", but applies its answer too, so aiortc gathers (127.0.0.1 only) and runs
ICE against our candidates; prints the answer, ".", then "ice <state>" once ICE has finished.
"offer": prints aiortc's offer (audio, video, a data channel) then "."; reads an answer
(until "."), applies it, prints "ok" or "error <text>".
"""
import asyncio
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


def read_block():
    lines = []
    for line in sys.stdin:
        if line.strip() == ".":
            break
        lines.append(line.rstrip("\r\n"))
    return "\r\n".join(lines) + "\r\n"


def say(text):
    sys.stdout.write(text.rstrip("\r\n") + "\n.\n")
    sys.stdout.flush()


async def main(mode):
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        if mode == "answer":
            offer = await asyncio.get_running_loop().run_in_executor(None, read_block)
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
            # createAnswer alone: aiortc checks the offer, nothing is gathered or sent.
            answer = await pc.createAnswer()
            say(answer.sdp)
        elif mode == "ice":
            offer = await asyncio.get_running_loop().run_in_executor(None, read_block)
            done = asyncio.get_running_loop().create_future()

            @pc.on("iceconnectionstatechange")
            def on_state():
                if pc.iceConnectionState in ("completed", "failed") and not done.done():
                    done.set_result(pc.iceConnectionState)

            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            say(pc.localDescription.sdp)
            say("ice " + await asyncio.wait_for(done, 30))
        else:
            pc.addTransceiver("audio")
            pc.addTransceiver("video")
            pc.createDataChannel("ctrl")
            await pc.setLocalDescription(await pc.createOffer())
            say(pc.localDescription.sdp)
            answer = await asyncio.get_running_loop().run_in_executor(None, read_block)
            await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
            say("ok")
    except Exception as e:
        say("error " + repr(e))
    await pc.close()


asyncio.run(main(sys.argv[1]))
