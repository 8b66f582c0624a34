"""ICE peer for the interop test: aioice on loopback, signalling as lines on stdin/stdout.

Lines out: "ufrag U", "pwd P", "cand <candidate attribute>", "end", later "ok" or "error <text>".
Lines in: the same first four kinds from the test. After connecting it sends "ping" and expects
"pong" back over the selected pair.
"""
import asyncio
import sys

import aioice
import aioice.ice


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main(controlling):
    # The test runs on loopback only; aioice would otherwise gather every interface.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    conn = aioice.Connection(ice_controlling=controlling, components=1, use_ipv6=False)
    await conn.gather_candidates()
    say("ufrag " + conn.local_username)
    say("pwd " + conn.local_password)
    for c in conn.local_candidates:
        say("cand candidate:" + c.to_sdp())
    say("end")

    loop = asyncio.get_running_loop()
    remote = {}
    while True:
        line = (await loop.run_in_executor(None, sys.stdin.readline)).strip()
        if not line or line == "end":
            break
        key, _, value = line.partition(" ")
        if key == "cand":
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(value.split(":", 1)[1]))
        else:
            remote[key] = value
    conn.remote_username = remote["ufrag"]
    conn.remote_password = remote["pwd"]
    await conn.add_remote_candidate(None)
    try:
        await asyncio.wait_for(conn.connect(), 30)
        await conn.send(b"ping")
        data = await asyncio.wait_for(conn.recv(), 15)
        say("ok" if data == b"pong" else "error unexpected " + repr(data))
    except Exception as e:  # reported to the test, which fails with the text
        say("error " + repr(e))
    await conn.close()


asyncio.run(main(sys.argv[1] == "controlling"))
