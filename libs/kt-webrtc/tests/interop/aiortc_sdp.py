"""SDP peer for the interop test, using aiortc's own negotiation.

"answer": reads an offer (until a line "."), applies it as remote description, prints
aiortc's answer then ".".
"ice": like "answer", but applies its answer too, so aiortc gathers (127.0.0.1 only) and runs
ICE against our candidates; prints the answer, ".", then "ice <state>" once ICE has finished.
"echo": like "ice", then echoes every message on every data channel we open, printing
"open <label> <ordered> <maxRetransmits>" per channel; once the first of ours opens, it opens
its own channel "from-aiortc", sends "ping" and prints "back <text>" for what returns.
"offer": prints aiortc's offer (audio, video, a data channel) then "."; reads an answer
(until "."), applies it, prints "ok" or "error <text>".
"""
import asyncio
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

from peer_io import read_block, say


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
        elif mode == "echo":
            offer = await asyncio.get_running_loop().run_in_executor(None, read_block)

            @pc.on("datachannel")
            def on_channel(channel):
                print("open", channel.label, channel.ordered, channel.maxRetransmits, flush=True)

                @channel.on("message")
                def on_message(message):
                    channel.send(message)

                if not hasattr(pc, "kt_own"):
                    own = pc.createDataChannel("from-aiortc")
                    pc.kt_own = own

                    @own.on("open")
                    def on_open():
                        own.send("ping")

                    @own.on("message")
                    def on_back(message):
                        # We echo as binary.
                        if isinstance(message, bytes):
                            message = message.decode()
                        print("back", message, flush=True)

            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            say(pc.localDescription.sdp)
            # Runs until the test closes our stdin.
            await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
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
