"""A DAW-side script stand-in: forwards each stdin line to the bridge (CRLF line ends, as some
scripts write them) and prints each line the bridge writes back, then "closed" at its end."""

import select
import socket
import sys

sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
print("connected", flush=True)
received = b""
while True:
    ready, _, _ = select.select([sock, sys.stdin], [], [])
    if sys.stdin in ready:
        line = sys.stdin.readline()
        if not line:
            break
        sock.sendall(line.rstrip("\n").encode() + b"\r\n")
    if sock in ready:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:  # refused with our hello still unread
            data = b""
        if not data:
            break
        received += data
        while b"\n" in received:
            line, received = received.split(b"\n", 1)
            print(line.decode(), flush=True)
print("closed", flush=True)
