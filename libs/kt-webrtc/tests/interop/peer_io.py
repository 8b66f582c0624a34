"""The text blocks the Python peers exchange with the tests on stdin and stdout: lines, then a
line "."."""
import sys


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
