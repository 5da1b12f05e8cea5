#!/usr/bin/python3
"""TLS in front of plain test servers, for the Windows tests under Wine.

Wine's Schannel has no server side (AcceptSecurityContext answers
SEC_E_UNSUPPORTED_FUNCTION) and no TLS library is packaged for mingw, so
the test CA under Wine (nettest/testca_windows.cc) starts this program on
the host:

    tlsfront.py FOLDER --control PORT

It makes a test CA with the host's openssl (FOLDER/ca.der, FOLDER/ca.pem),
connects to 127.0.0.1:PORT and says "ready". Each line "front PLAIN" that
comes is answered "PLAIN GOOD WRONG UNTRUSTED" once three TLS listeners for
PLAIN listen, each relaying every connection to that port:

  good       a certificate for localhost and 127.0.0.1, signed by the CA
  wrong      a certificate for elsewhere.example only, signed by the CA
  untrusted  a certificate for localhost signed by another, unknown CA

When the connection ends, it removes FOLDER and ends. Its standard
streams are let go at once: a test runner that reads the test's output
waits for every holder of that pipe.
"""

import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import threading


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(folder, name):
    key, pem = f"{folder}/{name}.key", f"{folder}/{name}.pem"
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
        pem, "-days", "2", "-subj", f"/O=Velpadro tests/CN={name}",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "x509", "-in", pem, "-outform", "der", "-out", f"{folder}/{name}.der")


def make_server(folder, name, ca, cn, names):
    key, csr, pem, ext = (f"{folder}/{name}.{x}" for x in ("key", "csr", "pem", "ext"))
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", f"/CN={cn}")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName={names}\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", f"{folder}/{ca}.pem", "-CAkey",
        f"{folder}/{ca}.key", "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(pem, key)
    return ctx


def relay(tls_conn, plain_port):
    """Carries bytes both ways on this one thread: an SSL object must not be
    used from two threads at once (a read beside the close notification
    crashed the process now and then)."""
    try:
        plain = socket.create_connection(("127.0.0.1", plain_port))
        plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        tls_conn.close()
        return
    try:
        while True:
            ready = [tls_conn] if tls_conn.pending() else select.select([tls_conn, plain], [], [])[0]
            if tls_conn in ready:
                data = tls_conn.recv(65536)
                if not data:
                    break
                plain.sendall(data)
            if plain in ready:
                data = plain.recv(65536)
                if not data:
                    # The plain server ended: the TLS client gets a close
                    # notification.
                    tls_conn.unwrap()
                    break
                tls_conn.sendall(data)
    except (OSError, ValueError):
        pass
    for s in (tls_conn, plain):
        try:
            s.close()
        except OSError:
            pass


def serve(listener, ctx, plain_port):
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def handshake(conn=conn):
            try:
                tls = ctx.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                return
            relay(tls, plain_port)

        threading.Thread(target=handshake, daemon=True).start()


def front(contexts, plain):
    """Listens in front of `plain` with each context; returns the line
    "PLAIN GOOD WRONG UNTRUSTED"."""
    ports = []
    for ctx in contexts:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        ports.append(listener.getsockname()[1])
        threading.Thread(target=serve, args=(listener, ctx, plain), daemon=True).start()
    return " ".join(str(p) for p in [plain] + ports)


def control(folder, contexts, port):
    conn = socket.create_connection(("127.0.0.1", port))
    conn.sendall(b"ready\n")
    try:
        for line in conn.makefile("r"):
            words = line.split()
            if len(words) == 2 and words[0] == "front":
                conn.sendall((front(contexts, int(words[1])) + "\n").encode())
    except OSError:
        pass
    shutil.rmtree(folder, ignore_errors=True)
    # The relaying threads end with the process.
    os._exit(0)


def main():
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    make_ca(folder, "ca")
    make_ca(folder, "other")
    contexts = [
        make_server(folder, "good", "ca", "localhost", "DNS:localhost,IP:127.0.0.1"),
        make_server(folder, "wrong", "ca", "elsewhere.example", "DNS:elsewhere.example"),
        make_server(folder, "untrusted", "other", "localhost", "DNS:localhost"),
    ]
    control(folder, contexts, int(sys.argv[3]))


if __name__ == "__main__":
    main()
