#!/usr/bin/env python3
"""The list service and the relay broker on loopback, for the relay tests.

Answers each POST from a script (a JSON object of path to a list of answers,
re-read on every request): the first answer of a path is taken while more
follow, the last one stays. An answer is {"status": n, "body": text}.
Every request is checked and logged as one JSON line:
  {"path", "envelope_ok", "canonical", "sig_ok", "payload"}
envelope_ok: exactly "payload" then "sig", compact, as the bytes arrived;
canonical: the payload text is compact with members in byte order;
sig_ok: the Ed25519 signature over "korvan-list-v0", 0x00 and the payload
text verifies under the payload's own "key".
A GET of the prefix itself is answered from the script's "GET" entry. Plain
JSON bodies (the clients' requests) are logged as "body"; "$PEERS" in an
answer becomes the list of every "relay" that "relay/peer" has been told.
Prints the port on the first line.
"""
import argparse
import base64
import json
import ssl
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def check(body):
    out = {"envelope_ok": False, "canonical": False, "sig_ok": False, "payload": None}
    try:
        env = json.loads(body, object_pairs_hook=list)
        names = [k for k, _ in env]
        env = dict(env)
        text = env["payload"]
        sig = env["sig"]
        again = json.dumps({"payload": text, "sig": sig}, separators=(",", ":"), ensure_ascii=False)
        out["envelope_ok"] = names == ["payload", "sig"] and again.encode() == body and len(sig) == 88
        payload = json.loads(text)
        out["payload"] = payload
        out["canonical"] = json.dumps(payload, separators=(",", ":"), sort_keys=True, ensure_ascii=False) == text
        key = base64.b64decode(payload["key"], validate=True)
        try:
            Ed25519PublicKey.from_public_bytes(key).verify(
                base64.b64decode(sig, validate=True), b"korvan-list-v0\x00" + text.encode())
            out["sig_ok"] = len(payload["key"]) == 44
        except Exception:
            out["sig_ok"] = False
    except Exception as e:
        out["problem"] = str(e)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--prefix", default="/list")
    p.add_argument("--script", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()

    peers = []

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, path):
            with open(a.script) as f:
                script = json.load(f)
            answers = script.get(path) or [{"status": 404, "body": "{\"error\":\"no such path\"}"}]
            answer = answers[0]
            if len(answers) > 1:
                script[path] = answers[1:]
                with open(a.script + ".tmp", "w") as f:
                    json.dump(script, f)
                import os
                os.replace(a.script + ".tmp", a.script)
            reply = answer.get("body", "").replace("$PEERS", json.dumps(peers)).encode()
            self.send_response(answer.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def do_GET(self):
            path = "GET" if self.path == a.prefix else self.path
            with open(a.log, "a") as log:
                log.write(json.dumps({"path": path}) + "\n")
            self.answer(path)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            path = self.path[len(a.prefix) + 1:] if self.path.startswith(a.prefix + "/") else self.path
            entry = check(body)
            entry["path"] = path
            entry["content_type"] = self.headers.get("Content-Type")
            if not entry["envelope_ok"]:
                try:
                    entry["body"] = json.loads(body)
                except Exception:
                    entry["body"] = None
            if path == "relay/peer" and isinstance(entry.get("body"), dict) and "relay" in entry["body"]:
                peers.append(entry["body"]["relay"])
            with open(a.log, "a") as log:
                log.write(json.dumps(entry) + "\n")
            self.answer(path)

    srv = HTTPServer(("127.0.0.1", 0), Handler)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
