#!/usr/bin/env python3
"""A scripted HTTP(S) server on loopback for the HTTP client's tests.

Serves one connection per entry of the script (a JSON list) and then exits.
Each entry: {"reply": hex bytes, "mode": "close" | "abort" | "drip" | "none"}.
  close  send the reply, then close (over TLS with its closing alert)
  abort  send the reply, then drop the TCP connection without a closing alert
  drip   send the reply one byte every 200 ms
  none   read the request and drop the connection without a byte
An entry's "hold" (milliseconds) delays its reply on a thread of its own,
while the server takes the next connections; SIGUSR1 ends every hold at once.
Prints the port and its own pid on the first line; appends each request, as
hex, to the log.
"""
import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import warnings

released = threading.Event()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0: any free port")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--tls-max", help='"1.1": offer TLS 1.1 and nothing newer')
    p.add_argument("--script", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    with open(a.script) as f:
        script = json.load(f)
    family = socket.AF_INET6 if ":" in a.host else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((a.host, a.port))
    srv.listen(64)
    srv.settimeout(20)
    ctx = None
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        if a.tls_max == "1.1":
            warnings.simplefilter("ignore", DeprecationWarning)  # the point of the exercise
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1_1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    signal.signal(signal.SIGUSR1, lambda *_: released.set())
    print(srv.getsockname()[1], os.getpid(), flush=True)
    log_lock = threading.Lock()
    held = []
    for entry in script:
        try:
            raw, _ = srv.accept()
        except socket.timeout:
            break
        if entry.get("hold", 0) > 0:
            t = threading.Thread(target=serve_one, args=(raw, ctx, entry, a.log, log_lock))
            t.start()
            held.append(t)
        else:
            serve_one(raw, ctx, entry, a.log, log_lock)
    for t in held:
        t.join()


def serve_one(raw, ctx, entry, log_path, log_lock):
    raw.settimeout(20)
    conn = raw
    try:
        if ctx:
            conn = ctx.wrap_socket(raw, server_side=True)
        req = read_request(conn)
        with log_lock, open(log_path, "a") as log:
            log.write(req.hex() + "\n")
        released.wait(entry.get("hold", 0) / 1000)
        reply = bytes.fromhex(entry.get("reply", ""))
        mode = entry.get("mode", "close")
        if mode == "drip":
            for i in range(len(reply)):
                conn.sendall(reply[i:i + 1])
                time.sleep(0.2)
        elif mode != "none":
            conn.sendall(reply)
        if mode == "close" and ctx:
            conn = conn.unwrap()
        elif mode in ("abort", "none") and ctx:
            # Down at the TCP level: no closing alert.
            conn.shutdown(socket.SHUT_RDWR)
    except (OSError, ssl.SSLError) as e:
        print("server:", e, file=sys.stderr, flush=True)
    finally:
        try:
            conn.close()
        except OSError:
            pass
        raw.close()

if __name__ == "__main__":
    main()
