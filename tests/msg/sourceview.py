#!/usr/bin/python3
"""What a MIME message holds, read with Python's own email package: a reader
that shares nothing with GMime, for the tests of the message-file writer.

    sourceview.py FILE...       one JSON object per line and file
    sourceview.py --stdin       the same for the file names read from stdin

Each object has the decoded subject, the sent time (seconds since 1970 in
UTC, as email.utils reads the Date header; null without one), the addresses of From, Sender, To, Cc and
Reply-To ({"name", "address"}), the texts of the text/plain and text/html parts
that are bodies, the attachments (name, size, SHA-256 of the decoded bytes),
the attached messages (each an object of the same kind), whether the message
is signed (multipart/signed), and the size and SHA-256 of the whole file.
"""
import email
import email.policy
import email.utils
import hashlib
import json
import sys
from email.header import decode_header, make_header

POLICY = email.policy.compat32


def raw_all(message, name):
    """The raw values of a header (8-bit bytes as surrogate escapes)."""
    return [v for k, v in message.raw_items() if k.lower() == name.lower()]


def header_text(value):
    """A header's decoded text; raw 8-bit bytes as UTF-8, else Windows-1252."""
    if value is None:
        return None
    raw = value.encode("utf-8", "surrogateescape")
    try:
        value = raw.decode("utf-8")
    except UnicodeDecodeError:
        value = raw.decode("cp1252", "replace")
    try:
        return str(make_header(decode_header(value)))
    except Exception:
        return value


def sent_time(message):
    value = header_text((raw_all(message, "Date") or [None])[0])
    parsed = email.utils.parsedate_tz(value) if value else None
    return email.utils.mktime_tz(parsed) if parsed else None


def addresses(message, name):
    values = raw_all(message, name)
    out = []
    for real, address in email.utils.getaddresses([header_text(v) or "" for v in values]):
        if real or address:
            out.append({"name": real, "address": address})
    return out


def decoded(part):
    payload = part.get_payload(decode=True)
    return payload if payload is not None else b""


def text_of(part):
    data = decoded(part)
    charset = part.get_content_charset() or "us-ascii"
    for name in (charset, "utf-8"):
        try:
            return data.decode(name)
        except (LookupError, UnicodeDecodeError):
            continue
    return data.decode("cp1252", "replace")


def is_attachment(part):
    if part.get_content_disposition() == "attachment" or part.get_filename():
        return True
    return part.get_content_type() not in ("text/plain", "text/html")


def view(message):
    out = {
        "subject": header_text((raw_all(message, "Subject") or [None])[0]),
        "date": sent_time(message),
        "from": addresses(message, "From"),
        "sender": addresses(message, "Sender"),
        "to": addresses(message, "To"),
        "cc": addresses(message, "Cc"),
        "replyTo": addresses(message, "Reply-To"),
        "plain": [],
        "html": [],
        "attachments": [],
        "messages": [],
        "signed": message.get_content_type() == "multipart/signed",
        "defects": [type(d).__name__ for d in message.defects],
    }
    walk(message, out)
    return out


def digest(data):
    return {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
            "sha256lf": hashlib.sha256(data.replace(b"\r\n", b"\n")).hexdigest()}


def walk(part, out):
    if part.get_content_type() == "message/rfc822":
        for inner in part.get_payload() or []:
            out["messages"].append(view(inner))
        return
    if part.get_content_maintype() == "message" and part.is_multipart():
        # Other message types (delivery reports) are one attachment whose
        # bytes this reader does not keep.
        out["attachments"].append({"name": header_text(part.get_filename()), "type": part.get_content_type()})
        return
    if part.is_multipart():
        for child in part.get_payload():
            walk(child, out)
        return
    if is_attachment(part):
        entry = {"name": header_text(part.get_filename()), "type": part.get_content_type()}
        entry.update(digest(decoded(part)))
        out["attachments"].append(entry)
        return
    out["html" if part.get_content_type() == "text/html" else "plain"].append(text_of(part))


def read(path):
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=POLICY)
    result = view(message)
    result["file"] = path
    with open(path, "rb") as f:
        result["source"] = digest(f.read())
    return result


def main(argv):
    files = [line.rstrip("\n") for line in sys.stdin] if argv[:1] == ["--stdin"] else argv
    for path in files:
        try:
            result = read(path)
        except Exception as e:  # the reader's own failure is reported, not hidden
            result = {"file": path, "error": "%s: %s" % (type(e).__name__, e)}
        print(json.dumps(result, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
