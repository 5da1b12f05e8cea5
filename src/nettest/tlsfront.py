#!/usr/bin/python3
"""TLS in front of plain test servers, for the Windows tests under Wine.

Wine's Schannel has no server side (AcceptSecurityContext answers
SEC_E_UNSUPPORTED_FUNCTION) and no TLS library is packaged for mingw, so
a test under Wine starts this program on the host: it makes a test CA with
the host's openssl, and for each plain port given puts three TLS listeners
in front of it, each relaying every connection to that port:

  good       a certificate for localhost and 127.0.0.1, signed by the CA
  wrong      a certificate for elsewhere.example only, signed by the CA
  untrusted  a certificate for localhost signed by another, unknown CA

    tlsfront.py FOLDER PLAIN_PORT...

When all listen it writes FOLDER/ready (renamed into place whole): the
line "ca FOLDER/ca.der", then one line per plain port, "PLAIN GOOD WRONG
UNTRUSTED". It ends when FOLDER/stop appears, when FOLDER goes, or after
ten minutes at most. Its standard streams are let go at once: a test
runner that reads the test's output waits for every holder of that pipe.
"""

import os
import socket
import ssl
import subprocess
import sys
import threading
import time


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


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
        if isinstance(dst, ssl.SSLSocket):
            # The plain server ended: the TLS client gets a close notification.
            dst.unwrap()
    except (OSError, ValueError):
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(tls_conn, plain_port):
    try:
        plain = socket.create_connection(("127.0.0.1", plain_port))
        plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        tls_conn.close()
        return
    threading.Thread(target=pump, args=(tls_conn, plain), daemon=True).start()
    threading.Thread(target=pump, args=(plain, tls_conn), daemon=True).start()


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


def main():
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    folder, plain_ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
    os.makedirs(folder, exist_ok=True)
    make_ca(folder, "ca")
    make_ca(folder, "other")
    contexts = [
        make_server(folder, "good", "ca", "localhost", "DNS:localhost,IP:127.0.0.1"),
        make_server(folder, "wrong", "ca", "elsewhere.example", "DNS:elsewhere.example"),
        make_server(folder, "untrusted", "other", "localhost", "DNS:localhost"),
    ]
    lines = [f"ca {folder}/ca.der"]
    for plain in plain_ports:
        ports = []
        for ctx in contexts:
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(64)
            ports.append(listener.getsockname()[1])
            threading.Thread(target=serve, args=(listener, ctx, plain), daemon=True).start()
        lines.append(" ".join(str(p) for p in [plain] + ports))
    with open(f"{folder}/ready.tmp", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(f"{folder}/ready.tmp", f"{folder}/ready")
    # Wine starts a host program detached (its parent is init at once), so
    # the test's end is seen through the folder.
    give_up = time.monotonic() + 600
    while (os.path.isdir(folder) and not os.path.exists(f"{folder}/stop")
           and time.monotonic() < give_up):
        time.sleep(0.2)


if __name__ == "__main__":
    main()
