# A stand-in for the updater at the far end of the proxy's link, speaking the transport's frames
# (4-byte native-order length, then the bytes), IPC messages (big-endian lengths of the protocol
# name and the payload) and the message envelope, all by hand.
#
#   fake_updater.py <socket path> <folder> [pairs|triples|silent]
#
# Prints "listening" once bound. Writes every envelope it receives to <folder>/received as
# "<verb> <path> <msg_id>" lines. Sends the hello (OPTIONS "/", origin "updater") once
# <folder>/hello exists, then BROADCASTs "/u/ev" and "/other"; all three again on the same
# connection once <folder>/rehello exists (it is removed). Answers with result SUCCESS and the
# text "<path>#<msg_id>":
#   pairs (default): the requests two at a time, the later one first, a frame each;
#   triples: three at a time in order, in one frame holding the first two IPC messages and half of
#     the third, the rest of the third in a frame of its own once <folder>/rest exists;
#   silent: never.
# Once <folder>/huge exists (it is removed) sends a frame header of 1 GiB and a few bytes.
import os
import socket
import struct
import sys
import time

VERBS = {1: "GET", 2: "SET", 3: "BROADCAST", 5: "SUBSCRIBE", 7: "OPTIONS"}


def varint(value):
    out = b""
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


def field(number, wire, data):
    key = varint((number << 3) | wire)
    if wire == 0:
        return key + varint(data)
    return key + varint(len(data)) + data


def envelope(verb, path, msg_id="", origin="", code=None, what=""):
    out = b""
    if msg_id:
        out += field(1, 2, msg_id.encode())
    out += field(2, 0, verb) + field(3, 2, path.encode())
    if origin:
        out += field(4, 2, origin.encode())
    if code is not None:
        result = field(1, 0, code) + field(2, 2, what.encode())
        out += field(5, 2, result)
    return out


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def parse(data):
    fields, at = {}, 0
    while at < len(data):
        key, at = read_varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            fields[number], at = read_varint(data, at)
        else:
            length, at = read_varint(data, at)
            fields[number] = data[at:at + length]
            at += length
    return fields


def ipc(payload):
    name = b"protobuf"
    return struct.pack(">I", len(name)) + name + struct.pack(">I", len(payload)) + payload


def frame(data):
    return struct.pack("=I", len(data)) + data


def recv_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError
        data += chunk
    return data


def take(folder, name):
    try:
        os.remove(os.path.join(folder, name))
        return True
    except FileNotFoundError:
        return False


def serve(conn, folder, answers):
    conn.settimeout(0.05)
    hello_sent = False
    waiting = []
    buffered = b""
    rest = b""
    batch = {"pairs": 2, "triples": 3, "silent": 0}[answers]
    while True:
        if take(folder, "huge"):
            conn.sendall(struct.pack("=I", 1 << 30) + b"\0" * 64)
        if take(folder, "zero"):
            conn.sendall(frame(struct.pack(">I", 0)))
        if rest and take(folder, "rest"):
            conn.sendall(frame(rest))
            rest = b""
        if hello_sent and take(folder, "rehello"):
            hello_sent = False
        if not hello_sent and os.path.exists(os.path.join(folder, "hello")):
            conn.sendall(frame(ipc(envelope(7, "/", origin="updater"))))
            conn.sendall(frame(ipc(envelope(3, "/u/ev", origin="updater"))))
            conn.sendall(frame(ipc(envelope(3, "/other", origin="updater"))))
            hello_sent = True
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            return
        buffered += chunk
        while len(buffered) >= 4:
            (length,) = struct.unpack("=I", buffered[:4])
            if len(buffered) < 4 + length:
                break
            record, buffered = buffered[4:4 + length], buffered[4 + length:]
            (name_length,) = struct.unpack(">I", record[:4])
            payload = record[8 + name_length:]
            fields = parse(payload)
            verb = VERBS.get(fields.get(2, 0), str(fields.get(2, 0)))
            path = fields.get(3, b"").decode()
            msg_id = fields.get(1, b"").decode()
            with open(os.path.join(folder, "received"), "a") as log:
                log.write("%s %s %s\n" % (verb, path, msg_id))
            if verb in ("GET", "SET"):
                waiting.append((fields.get(2), path, msg_id))
            if batch and len(waiting) == batch:
                replies = [ipc(envelope(verb_value, path, msg_id, "updater", 1,
                                        "%s#%s" % (path, msg_id)))
                           for verb_value, path, msg_id in waiting]
                waiting = []
                if batch == 2:
                    for reply in reversed(replies):
                        conn.sendall(frame(reply))
                else:
                    half = len(replies[2]) // 2
                    conn.sendall(frame(replies[0] + replies[1] + replies[2][:half]))
                    rest = replies[2][half:]


def main():
    path, folder = sys.argv[1], sys.argv[2]
    answers = sys.argv[3] if len(sys.argv) > 3 else "pairs"
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)
    print("listening", flush=True)
    while True:
        conn, _ = server.accept()
        try:
            serve(conn, folder, answers)
        except (ConnectionError, OSError):
            pass
        conn.close()


if __name__ == "__main__":
    main()
