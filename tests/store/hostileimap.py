#!/usr/bin/python3
"""A small IMAP server on 127.0.0.1 that misbehaves on purpose.

    hostileimap.py SCENARIO LOGFILE

prints the port it listens on, then serves connections (each in a thread)
until it is killed. Every command it receives is appended to LOGFILE, one
per line, so that a test can tell what the client asked for (an expunge
that must not happen, for one). The mailbox INBOX holds three small
messages; each SCENARIO changes one answer:

  alert-bare        LOGIN is answered "OK [ALERT]" with no text
  literal-cut       a message's content ends in the middle, the connection closes
  literal-huge      a message's content is announced as 4.3 GB
  close-after-fetch the connection closes after every UID FETCH of contents
  bad-names         LIST gives mailbox names that are not modified UTF-7
  uidvalidity       every SELECT gives a new UIDVALIDITY
  huge-uid          one message has a UID above 2^32-1
  garbage           LIST is answered with bytes that are not IMAP
  silent            nothing is answered after LOGIN
  nested            LIST is answered with parentheses nested ten thousand deep
"""
import os
import re
import socket
import sys
import threading

SCENARIO = sys.argv[1]
LOG = sys.argv[2]
lock = threading.Lock()
validity = [1000]


def message(n):
    body = ("From: a@example.com\r\nTo: b@example.com\r\nSubject: messaggio %d\r\n"
            "Date: Mon, 1 Mar 2010 10:00:00 +0000\r\nMessage-ID: <m%d@example.com>\r\n\r\n"
            "Testo %d.\r\n" % (n, n, n)).encode()
    return body


MESSAGES = {1: message(1), 2: message(2), 3: message(3)}
if SCENARIO == "huge-uid":
    MESSAGES = {1: message(1), 2: message(2), 4294967296: message(3)}


def log(line):
    with lock:
        with open(LOG, "a") as f:
            f.write(line + "\n")


class Session:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.conn.sendall(data)

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        # A literal in a command (APPEND): taken and dropped.
        m = re.search(rb"\{(\d+)(\+?)\}$", line)
        if m:
            if not m.group(2):
                self.send("+ go\r\n")
            size = int(m.group(1))
            while len(self.buf) < size:
                chunk = self.conn.recv(65536)
                if not chunk:
                    return None
                self.buf += chunk
            self.buf = self.buf[size:]
            rest = self.line()
            return line + b" <literal> " + (rest or b"")
        return line

    def fetch(self, tag, args):
        want_body = b"BODY.PEEK[]" in args.upper()
        for uid, text in sorted(MESSAGES.items()):
            seq = list(sorted(MESSAGES)).index(uid) + 1
            if want_body:
                if SCENARIO == "literal-cut" and uid == 2:
                    self.send("* %d FETCH (UID %d BODY[] {%d}\r\n" % (seq, uid, len(text)))
                    self.send(text[: len(text) // 2])
                    return False
                if SCENARIO == "literal-huge":
                    self.send("* %d FETCH (UID %d BODY[] {4300000000}\r\n" % (seq, uid))
                    self.send(b"x" * 1000)
                    return False
                self.send("* %d FETCH (UID %d BODY[] {%d}\r\n" % (seq, uid, len(text)))
                self.send(text + b")\r\n")
            else:
                self.send('* %d FETCH (UID %d FLAGS (\\Seen $Etichetta) INTERNALDATE "01-Mar-2010 10:00:00 +0000" '
                          "RFC822.SIZE %d)\r\n" % (seq, uid, len(text)))
        self.send("%s OK fatto\r\n" % tag)
        if want_body and SCENARIO == "close-after-fetch":
            return False
        return True

    def serve(self):
        self.send("* OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE UNSELECT] server ostile pronto\r\n")
        logged_in = False
        while True:
            raw = self.line()
            if raw is None:
                return
            log(raw.decode("latin-1"))
            parts = raw.split(b" ", 2)
            if len(parts) < 2:
                self.send("* BAD che cosa?\r\n")
                continue
            tag = parts[0].decode("latin-1")
            cmd = parts[1].upper()
            args = parts[2] if len(parts) > 2 else b""
            if logged_in and SCENARIO == "silent":
                continue
            if cmd == b"CAPABILITY":
                self.send("* CAPABILITY IMAP4rev1 UIDPLUS MOVE UNSELECT\r\n%s OK fatto\r\n" % tag)
            elif cmd == b"LOGIN":
                logged_in = True
                if SCENARIO == "alert-bare":
                    self.send("%s OK [ALERT]\r\n" % tag)
                else:
                    self.send("%s OK entrato\r\n" % tag)
            elif cmd == b"LIST":
                if b'"" ""' in args:
                    self.send('* LIST (\\Noselect) "/" ""\r\n%s OK fatto\r\n' % tag)
                elif SCENARIO == "garbage":
                    self.send(b"\x00\xff\x13(((\"\r\n\x7f}{ ]]]\r\n" * 3)
                    self.send(os.urandom(256) + b"\r\n")
                    self.send("%s OK fatto\r\n" % tag)
                elif SCENARIO == "nested":
                    self.send("* LIST " + "(" * 10000 + ")" * 10000 + ' "/" x\r\n%s OK fatto\r\n' % tag)
                else:
                    self.send('* LIST () "/" INBOX\r\n')
                    if SCENARIO == "bad-names":
                        for name in (b"&ZZZ", b"&-&", b"Caf&AOk", b"&2D3eAQ-", b"a\\\"b", b"Molto&"):
                            self.send(b'* LIST () "/" "' + name + b'"\r\n')
                    self.send("%s OK fatto\r\n" % tag)
            elif cmd in (b"SELECT", b"EXAMINE"):
                with lock:
                    if SCENARIO == "uidvalidity":
                        validity[0] += 1
                    v = validity[0]
                self.send("* %d EXISTS\r\n* OK [UIDVALIDITY %d] ok\r\n* OK [UIDNEXT 5] ok\r\n"
                          "%s OK [READ-WRITE] fatto\r\n" % (len(MESSAGES), v, tag))
            elif cmd == b"UID":
                sub = args.split(b" ", 1)
                verb = sub[0].upper()
                rest = sub[1] if len(sub) > 1 else b""
                if verb == b"FETCH":
                    if not self.fetch(tag, rest):
                        self.conn.shutdown(socket.SHUT_RDWR)
                        return
                elif verb == b"SEARCH":
                    self.send("* SEARCH %s\r\n%s OK fatto\r\n" % (" ".join(str(u) for u in sorted(MESSAGES)), tag))
                else:
                    self.send("%s OK fatto\r\n" % tag)
            elif cmd == b"LOGOUT":
                self.send("* BYE ciao\r\n%s OK fatto\r\n" % tag)
                return
            else:
                self.send("%s OK fatto\r\n" % tag)


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)

    def run(conn):
        try:
            Session(conn).serve()
        except OSError:
            pass
        finally:
            conn.close()

    while True:
        conn, _ = server.accept()
        threading.Thread(target=run, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
