"""Compares yav-server's MIME decoding with Python's email package (policy.default)
over a corpus of real-world messages that were not written for yav.

Usage: reference_test.py YAV_MIME_DUMP CORPUS_DIR

Every field the message detail shows is compared: subject, from, every header
value, text, html, and each attachment's file name, content type and bytes.
Parts are chosen the way the service chooses them (see public/skill.md) but
from Python's own MIME tree, so a part one parser finds and the other does not
is a difference too. Differences that are known and explained are listed in
ACCEPTED; one that no longer occurs fails the test as well, so the list stays
true.
"""

import email.policy
import glob
import json
import os
import re
import subprocess
import sys
from email.parser import BytesParser

POLICY = email.policy.default
# Content types that the service shows as an embedded message, as received.
MESSAGE_TYPES = {"message/rfc822", "message/global", "message/news"}


def addresses(value):
    """(name, address) pairs of an address list, however it is written."""
    header = POLICY.header_factory("From", value)
    return [(m.display_name, m.addr_spec) for m in header.addresses]


def name_in_comment(field, ours, theirs, raw_from):
    # "addr (Name)": GMime shows the comment as the name, Python drops it.
    if field != "from" or "(" not in raw_from:
        return False
    ours_list, theirs_list = addresses(ours), addresses(theirs)
    return [a for _, a in ours_list] == [a for _, a in theirs_list] and \
        all(not n for n, _ in theirs_list) and all(f"({n})" in raw_from for n, _ in ours_list)


# Differences that are known, each with why the service is right or the two
# readings are equally fair. A rule takes (field, yav's value, Python's value,
# the raw From field); a file entry names one message and its field.
ACCEPTED_RULES = [
    (name_in_comment, "an address written `addr (Name)`: the service takes the comment as the "
                      "display name, as mail programs show it; Python drops comments"),
]
ACCEPTED = {
    ("msg_15.txt", "attachments"):
        "a multipart nested in one with the same boundary: Python finds no part in the inner one "
        "(StartBoundaryNotFoundDefect) and shows nothing of it; the service lists the parts it reads there",
    ("msg_39.txt", "attachments"): "the same as msg_15.txt",
    ("msg_38.txt", "attachments"):
        "boundaries of outer multiparts at the start of lines inside a text part; the two parsers cut "
        "the parts at different ones (the message has no single reading)",
    ("msg_35.txt", "text"):
        "no empty line after the header: Python ends the header at the first line that is no field "
        "and shows the rest as the body; the service skips that line, as GMime does, and warns "
        "(parse_warning)",
}


def is_encoded(part):
    return part.get("content-transfer-encoding", "").strip().lower() in ("base64", "quoted-printable")


def leaves(part, out, unreadable):
    """The parts the service lists or shows, in document order. A multipart
    whose parts cannot be found (Python keeps its body as a string) goes to
    `unreadable`: the service shows such a body as the text when there is no
    other."""
    if part.get_content_maintype() == "multipart":
        if isinstance(part.get_payload(), list):
            for child in part.get_payload():
                leaves(child, out, unreadable)
        else:
            unreadable.append(part)
    else:
        out.append(part)
    return out


def text_of(part):
    charset = part.get_content_charset() or "us-ascii"
    data = part.get_payload(decode=True) or b""
    try:
        text = data.decode(charset, errors="replace")
    except LookupError:
        text = data.decode("utf-8", errors="replace")
    return text.replace("\r\n", "\n")


def reference(raw):
    """What the service should show for `raw`, by Python's reading of it."""
    msg = BytesParser(policy=POLICY).parsebytes(raw)
    out = {"subject": str(msg.get("subject", "")), "from": str(msg.get("from", ""))}
    # The service shows every field as written, only decoded (RFC 2047) and
    # unfolded: Python's reading of it as unstructured text.
    headers = []
    for name, value in msg.raw_items():
        unfolded = re.sub(r"\r?\n(?=[ \t])", "", value)
        text = str(POLICY.header_factory("X-Unstructured", unfolded)).strip()
        for group in headers:
            if group[0].lower() == name.lower():
                group[1].append(text)
                break
        else:
            headers.append([name, [text]])
    out["headers"] = headers
    out["text"] = out["html"] = ""
    have = set()
    named, others = [], []
    unreadable = []
    for part in leaves(msg, [], unreadable):
        ctype = part.get_content_type()
        filename = part.get_filename() or ""
        is_attachment = part.get_content_disposition() == "attachment"
        embedded = ctype in MESSAGE_TYPES and not is_encoded(part)
        if not filename and not is_attachment and ctype in ("text/plain", "text/html") and ctype not in have:
            have.add(ctype)
            out["text" if ctype == "text/plain" else "html"] = text_of(part)
            continue
        entry = {"filename": filename, "content_type": ctype, "part": part}
        (named if filename or is_attachment or embedded else others).append(entry)
    if not have and unreadable:
        out["text"] = unreadable[0].get_payload().replace("\r\n", "\n")
    out["attachments"] = named + others
    return out


def same_bytes(entry, ours, raw):
    """Whether our bytes are the content of Python's part."""
    part = entry["part"]
    if part.get_content_maintype() != "message":
        return part.get_payload(decode=True) == ours
    # Python parses message/* into objects and keeps no bytes of them: ours
    # must stand in the message as they are and read as the same message.
    if ours not in raw:
        return False
    wrapped = b"Content-Type: " + part.get_content_type().encode() + b"\n\n" + ours
    again = BytesParser(policy=POLICY).parsebytes(wrapped)
    return [m.as_bytes() for m in again.get_payload()] == [m.as_bytes() for m in part.get_payload()]


def compare(name, raw, ours):
    ref = reference(raw)
    found = {}
    for field in ("subject", "text", "html"):
        if ours[field] != ref[field]:
            found[field] = (ours[field], ref[field])
    # The From field as a list of names and addresses, so that quoting that
    # changes nothing is no difference.
    if addresses(ours["from"]) != addresses(ref["from"]):
        found["from"] = (ours["from"], ref["from"])
    if ours["headers"] != ref["headers"]:
        theirs = dict((n.lower(), v) for n, v in ref["headers"])
        for n, values in ours["headers"]:
            if theirs.get(n.lower()) != values:
                found["headers." + n] = (values, theirs.get(n.lower()))
        if [n for n, _ in ours["headers"]] != [n for n, _ in ref["headers"]]:
            found["headers"] = ([n for n, _ in ours["headers"]], [n for n, _ in ref["headers"]])
    if len(ours["attachments"]) != len(ref["attachments"]):
        found["attachments"] = ([a["content_type"] for a in ours["attachments"]],
                                [a["content_type"] for a in ref["attachments"]])
    else:
        for i, (a, r) in enumerate(zip(ours["attachments"], ref["attachments"])):
            for field in ("filename", "content_type"):
                if a[field] != r[field]:
                    found[f"attachments[{i}].{field}"] = (a[field], r[field])
            if not same_bytes(r, bytes.fromhex(a["hex"]), raw):
                found[f"attachments[{i}].bytes"] = (a["hex"][:80], "")
    raw_from = next((str(v) for n, v in BytesParser(policy=email.policy.compat32).parsebytes(raw).items()
                     if n.lower() == "from"), "")
    out = {}
    for field, values in found.items():
        rule = next((reason for accept, reason in ACCEPTED_RULES if accept(field, *values, raw_from)), None)
        out[(name, field)] = (*values, rule)
    return out


def main():
    dump, corpus = sys.argv[1], sys.argv[2]
    files = sorted(glob.glob(os.path.join(corpus, "msg_*.txt")))
    if len(files) < 40:
        print(f"the reference corpus is missing: {len(files)} messages in {corpus} "
              "(Debian's libpython3.11-testsuite; scripts/deps test installs it)")
        return 1
    decoded = json.loads(subprocess.run([dump, *files], check=True, capture_output=True).stdout)
    differences = {}
    for path, ours in zip(files, decoded):
        with open(path, "rb") as f:
            differences.update(compare(os.path.basename(path), f.read(), ours))
    failed = False
    used_rules = set()
    for key, (ours, theirs, rule) in sorted(differences.items()):
        if rule:
            used_rules.add(rule)
        elif key not in ACCEPTED:
            failed = True
            print(f"{key[0]} {key[1]}:\n  yav:    {ours!r}\n  Python: {theirs!r}")
    for key in sorted(set(ACCEPTED) - set(differences)):
        failed = True
        print(f"{key[0]} {key[1]}: listed as an accepted difference but no longer differs")
    for _, reason in ACCEPTED_RULES:
        if reason not in used_rules:
            failed = True
            print(f"accepted difference never seen: {reason}")
    if failed:
        return 1
    print(f"{len(files)} messages compared; {len(differences)} accepted differences")
    return 0


if __name__ == "__main__":
    sys.exit(main())
