#!/usr/bin/python3
"""A burst between two TURN allocations on one coturn, with no Kestrune code in the path.

Tells the relay server's own losses from ours: two plain UDP clients allocate on a private
coturn (configured like the test fixture), bind channels to each other, and one sends a burst of
ChannelData to the other, paced or not. Each socket's kernel drop counter (/proc/net/udp) is read
before and after, for the clients' sockets and for every UDP socket the server holds.

  relay_burst.py [--count 256] [--size 1000] [--pace-burst 16] [--pace-per-ms 8] [--runs 20]

--pace-per-ms 0 sends back to back. Prints one line per run and a summary.
"""

import argparse
import hashlib
import hmac
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

COOKIE = 0x2112A442
USER, PASSWORD, REALM = "kt-user", "kt-secret", "kestrune.test"


def attr(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * pad


def xor_address(host, port, tid):
    del tid  # IPv4 only
    a = struct.unpack("!I", socket.inet_aton(host))[0] ^ COOKIE
    return struct.pack("!BBHI", 0, 1, port ^ (COOKIE >> 16), a)


def parse_attrs(msg):
    out, at = {}, 20
    while at + 4 <= len(msg):
        kind, length = struct.unpack_from("!HH", msg, at)
        out.setdefault(kind, msg[at + 4 : at + 4 + length])
        at += 4 + length + (4 - length % 4) % 4
    return out


def decode_xor(value):
    _, _, port, a = struct.unpack("!BBHI", value[:8])
    return socket.inet_ntoa(struct.pack("!I", a ^ COOKIE)), port ^ (COOKIE >> 16)


class Client:
    def __init__(self, server):
        self.server = server
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        # As the transport sizes its sockets; the kernel caps them at rmem_max / wmem_max.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        self.sock.settimeout(2)
        self.nonce = None
        self.key = hashlib.md5(f"{USER}:{REALM}:{PASSWORD}".encode()).digest()

    def request(self, method, attrs):
        for _ in range(3):
            tid = os.urandom(12)
            body = b"".join(attr(k, v) for k, v in attrs)
            if self.nonce is not None:
                body += attr(0x0006, USER.encode()) + attr(0x0014, REALM.encode())
                body += attr(0x0015, self.nonce)
                head = struct.pack("!HHI", method, len(body) + 24, COOKIE) + tid
                mac = hmac.new(self.key, head + body, hashlib.sha1).digest()
                body += attr(0x0008, mac)
            msg = struct.pack("!HHI", method, len(body), COOKIE) + tid + body
            self.sock.sendto(msg, self.server)
            while True:
                reply, _ = self.sock.recvfrom(4096)
                if reply[8:20] == tid:
                    break
            a = parse_attrs(reply)
            if reply[0] & 0x01 and reply[1] & 0x10:  # error class
                if 0x0015 in a:
                    self.nonce = a[0x0015]
                    continue
                raise RuntimeError(f"TURN error on method {method:#x}")
            return a
        raise RuntimeError("TURN authentication failed")

    def allocate(self):
        a = self.request(0x0003, [(0x0019, b"\x11\0\0\0"), (0x000D, struct.pack("!I", 600))])
        self.relayed = decode_xor(a[0x0016])

    def bind(self, channel, peer):
        self.request(0x0009, [(0x000C, struct.pack("!HH", channel, 0)), (0x0012, xor_address(*peer, None))])


def udp_drops():
    """inode -> drops, for every IPv4 UDP socket on the machine."""
    drops = {}
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            cols = line.split()
            drops[int(cols[9])] = int(cols[12])
    return drops


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def start_coturn(directory):
    port = random.randint(30000, 50000)
    base = random.randint(20000, 29000)
    conf = os.path.join(directory, "turnserver.conf")
    with open(conf, "w") as f:
        f.write(
            f"listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port={port}\n"
            f"min-port={base}\nmax-port={base + 200}\nlt-cred-mech\nuser={USER}:{PASSWORD}\n"
            f"realm={REALM}\nuserdb={directory}/turndb\npidfile={directory}/turnserver.pid\n"
            f"log-file={directory}/turn.log\nsimple-log\nno-stdout-log\nno-cli\nno-dtls\nno-tls\n"
            "no-multicast-peers\nallow-loopback-peers\nno-software-attribute\n"
        )
    server = subprocess.Popen(
        ["turnserver", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    probe = Client(("127.0.0.1", port))
    probe.sock.settimeout(0.1)
    for _ in range(100):
        try:
            probe.request(0x0001, [])
            break
        except (socket.timeout, RuntimeError):
            continue
    probe.sock.close()
    return server, ("127.0.0.1", port)


def run(server_pid, address, args):
    sender, receiver = Client(address), Client(address)
    sender.allocate()
    receiver.allocate()
    receiver.bind(0x4000, sender.relayed)
    sender.bind(0x4000, receiver.relayed)
    got = set()
    done = threading.Event()

    def read():
        receiver.sock.settimeout(0.5)
        while len(got) < args.count:
            try:
                msg, _ = receiver.sock.recvfrom(4096)
            except socket.timeout:
                break
            if msg[0] & 0xC0 == 0x40:
                got.add(struct.unpack_from("!I", msg, 4)[0])
            elif len(msg) > 20:  # a Data indication
                data = parse_attrs(msg).get(0x0013)
                if data:
                    got.add(struct.unpack_from("!I", data)[0])
        done.set()

    ours = {os.fstat(s.sock.fileno()).st_ino for s in (sender, receiver)}
    theirs = socket_inodes(server_pid)
    before = udp_drops()
    reader = threading.Thread(target=read)
    reader.start()
    payload = b"x" * (args.size - 4)
    tokens, last = args.pace_burst, time.monotonic()
    for i in range(args.count):
        if args.pace_per_ms > 0:
            while True:
                now = time.monotonic()
                tokens = min(args.pace_burst, tokens + (now - last) * 1000 * args.pace_per_ms)
                last = now
                if tokens >= 1:
                    break
                time.sleep((1 - tokens) / args.pace_per_ms / 1000)
            tokens -= 1
        data = struct.pack("!I", i) + payload
        sender.sock.sendto(struct.pack("!HH", 0x4000, len(data)) + data, address)
    reader.join()
    after = udp_drops()
    delta = lambda inodes: sum(after.get(i, 0) - before.get(i, 0) for i in inodes)
    for c in (sender, receiver):
        c.sock.close()
    return len(got), delta(ours), delta(theirs)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--count", type=int, default=256)
    p.add_argument("--size", type=int, default=1000)
    p.add_argument("--pace-burst", type=float, default=16)
    p.add_argument("--pace-per-ms", type=float, default=8)
    p.add_argument("--runs", type=int, default=20)
    args = p.parse_args()
    if not shutil.which("turnserver"):
        sys.exit("turnserver (coturn) is not installed")
    directory = tempfile.mkdtemp(prefix="relay-burst-")
    server, address = start_coturn(directory)
    try:
        whole, lost_at_server, lost_at_clients = 0, 0, 0
        for n in range(args.runs):
            got, ours, theirs = run(server.pid, address, args)
            whole += got == args.count
            lost_at_server += theirs
            lost_at_clients += ours
            print(f"run {n}: {got}/{args.count} arrived, drops at the clients' sockets {ours}, "
                  f"at the server's sockets {theirs}", flush=True)
        print(f"{whole}/{args.runs} runs whole; drops at the server {lost_at_server}, "
              f"at the clients {lost_at_clients}")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
