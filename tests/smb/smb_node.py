#!/usr/bin/python3
"""A BBS node on another machine: it reaches the BBS files only through an SMB
client connected to the share (SMB1 or SMB2), with real byte-range lock requests.

Two ways to run it:

  smb_node.py PORT SHARE DIALECT          commands on standard input, one a line,
                                          each answered with one line
  smb_node.py PORT SHARE DIALECT stress SEED SECONDS READYFILE STOPFILE USERFILE MBR...
                                          changes its own members (SMB SEED 0 to 11)
                                          in the member files and a counter in its
                                          own user record (SMBUSER SEED), each under
                                          the file's header lock taken over the
                                          share, from when it makes READYFILE until
                                          STOPFILE appears, then prints what it left

DIALECT is NT1 (SMB1) or SMB2.  Commands (N is a handle number the node hands out):

  open PATH [batch|exclusive|level2|lease]
                                       -> OK N GRANTED (the oplock level, 9 batch,
                                          8 exclusive, 1 level II, 0 none; or
                                          "lease STATE" for an SMB2 lease)
  lock N OFFSET LENGTH                 -> OK | ERR STATUS   (fails at once when held)
  unlock N OFFSET LENGTH               -> OK | ERR STATUS
  read N OFFSET LENGTH                 -> OK HEX   (from its cache while its oplock
                                          allows it, as a caching client does)
  write N OFFSET HEX                   -> OK
  waitbreak N SECONDS                  -> OK GRANTED-AFTER-THE-BREAK | OK NONE
                                          (the break acknowledged, as a client must)
  close N                              -> OK
"""

import os
import random
import struct
import sys
import time

from impacket import nt_errors, smb, smb3structs
from impacket.smbconnection import SMBConnection, SessionError
from impacket.smb3structs import (FILE_OPEN, FILE_READ_DATA, FILE_SHARE_READ, FILE_SHARE_WRITE,
                                  FILE_WRITE_DATA, SMB2_LOCK, SMB2_OPLOCK_BREAK, SMB2Create,
                                  SMB2Create_Response, SMB2_CREATE, SMB2Lock, SMB2_LOCK_ELEMENT,
                                  SMB2OplockBreakAcknowledgment, SMB2OplockBreakNotification,
                                  SMB2_LOCKFLAG_EXCLUSIVE_LOCK, SMB2_LOCKFLAG_FAIL_IMMEDIATELY,
                                  SMB2_LOCKFLAG_UNLOCK)

OPLOCK_LEVELS = {"none": 0x00, "level2": 0x01, "exclusive": 0x08, "batch": 0x09, "lease": 0xFF}
NONE, LEVEL2, EXCLUSIVE, BATCH, LEASE = 0x00, 0x01, 0x08, 0x09, 0xFF
# What a lease lets a client keep: reads, handles, writes.
LEASE_RWH = smb3structs.SMB2_LEASE_READ_CACHING | smb3structs.SMB2_LEASE_HANDLE_CACHING | \
    smb3structs.SMB2_LEASE_WRITE_CACHING
# SMB1 grants: 0 none, 1 exclusive, 2 batch, 3 level II.  Told in SMB2's numbers.
SMB1_GRANTED = {0: NONE, 1: EXCLUSIVE, 2: BATCH, 3: LEVEL2}
ACCESS = FILE_READ_DATA | FILE_WRITE_DATA
SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE


def status_name(code):
    name = nt_errors.ERROR_MESSAGES.get(code)
    return name[0] if name else "0x%08x" % code


class Open:
    def __init__(self, fid, level, lease_key=None, lease_state=0):
        self.fid = fid
        self.level = level
        self.lease_key = lease_key
        self.lease_state = lease_state  # for LEASE: the caching the server granted
        self.cache = {}  # (offset, length) -> bytes read under a caching oplock

    def granted(self):
        return "lease %d" % self.lease_state if self.level == LEASE else "%d" % self.level

    def caching(self):
        if self.level == LEASE:
            return bool(self.lease_state & smb3structs.SMB2_LEASE_READ_CACHING)
        return self.level in (EXCLUSIVE, BATCH, LEVEL2)


class Node:
    """What a node does alike over either dialect: the tree connection, reads,
    writes and closes through the client library's own calls, and the wait for an
    oplock break (each dialect tells its own break from the other packets)."""

    def __init__(self, conn):
        self.conn = conn
        self.s = conn.getSMBServer()
        self.tid = None

    def connect(self, share):
        self.tid = self.conn.connectTree(share)

    def read(self, o, offset, length):
        return self.conn.readFile(self.tid, o.fid, offset, length)

    def write(self, o, offset, data):
        self.conn.writeFile(self.tid, o.fid, data, offset)

    def close(self, o):
        self.conn.closeFile(self.tid, o.fid)

    def wait_break(self, o, seconds):
        """Waits for the server's oplock break of this open and acknowledges it;
        answers the level it was broken to, or None."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                data = self.session().recv_packet(left)
            except Exception:
                return None
            level = self.on_packet(o, data.get_trailer())
            if level is not None:
                return level


class Smb2Node(Node):
    """The SMB2 requests the client library leaves out (the LOCK request, a create
    that tells the oplock granted, the oplock break) made with its packet classes."""

    def request(self, command, body):
        """Sends one request on the share's tree; answers the server's answer."""
        packet = self.s.SMB_PACKET()
        packet["Command"] = command
        packet["TreeID"] = self.tid
        packet["Data"] = body
        return self.s.recvSMB(self.s.sendSMB(packet))

    def open(self, path, level):
        create = SMB2Create()
        create["RequestedOplockLevel"] = level
        create["ImpersonationLevel"] = smb3structs.SMB2_IL_IMPERSONATION
        create["DesiredAccess"] = ACCESS
        create["FileAttributes"] = 0
        create["ShareAccess"] = SHARE
        create["CreateDisposition"] = FILE_OPEN
        create["CreateOptions"] = smb3structs.FILE_NON_DIRECTORY_FILE
        name = path.replace("/", "\\")
        create["NameLength"] = len(name) * 2
        create["Buffer"] = name.encode("utf-16le")
        create["CreateContextsOffset"] = 0
        create["CreateContextsLength"] = 0
        lease_key = None
        if level == LEASE:
            # An SMB 2.1 lease asked for with a create context "RqLs".
            lease_key = os.urandom(16)
            lease = smb3structs.SMB2_CREATE_REQUEST_LEASE()
            lease["LeaseKey"] = lease_key
            lease["LeaseState"] = LEASE_RWH
            context = smb3structs.SMB2CreateContext()
            context["Buffer"] = b"RqLs" + b"\0" * 4 + lease.getData()
            context["NameOffset"] = 16
            context["NameLength"] = 4
            context["DataOffset"] = 24
            context["DataLength"] = len(lease.getData())
            while len(create["Buffer"]) % 8:
                create["Buffer"] += b"\0"
            create["CreateContextsOffset"] = 64 + SMB2Create.SIZE + len(create["Buffer"])
            create["CreateContextsLength"] = len(context.getData())
            create["Buffer"] += context.getData()
        answer = self.request(SMB2_CREATE, create)
        if answer["Status"] != 0:
            raise SessionError(answer["Status"])
        response = SMB2Create_Response(answer["Data"])
        fid = response["FileID"].getData()
        state = 0
        if response["OplockLevel"] == LEASE and response["CreateContextsLength"]:
            body = answer["Data"][response["CreateContextsOffset"] - 64:]
            data_at = struct.unpack_from("<H", body, 10)[0]
            state = struct.unpack_from("<L", body, data_at + 16)[0]
        # The library's own tables, so that its read, write and close accept the handle.
        key = name + "#" + fid.hex()
        self.s.GlobalFileTable[key] = {}
        self.s._Session["OpenTable"][fid] = {"TreeConnect": self.tid, "FileName": key}
        return Open(fid, response["OplockLevel"], lease_key, state)

    def _lock(self, o, offset, length, flags):
        element = SMB2_LOCK_ELEMENT()
        element["Offset"] = offset
        element["Length"] = length
        element["Flags"] = flags
        request = SMB2Lock()
        request["FileID"] = o.fid
        request["LockCount"] = 1
        request["Locks"] = element.getData()
        return self.request(SMB2_LOCK, request)["Status"]

    def lock(self, o, offset, length):
        return self._lock(o, offset, length,
                          SMB2_LOCKFLAG_EXCLUSIVE_LOCK | SMB2_LOCKFLAG_FAIL_IMMEDIATELY)

    def unlock(self, o, offset, length):
        return self._lock(o, offset, length, SMB2_LOCKFLAG_UNLOCK)

    def size(self, o):
        return struct.unpack_from("<q", self.s.queryInfo(self.tid, o.fid), 8)[0]

    def session(self):
        return self.s._NetBIOSSession

    def on_packet(self, o, data):
        """A packet that came while waiting for a break: the level this open's break
        left it, or None for any other packet (an answer kept for its request)."""
        packet = smb3structs.SMB2Packet(data)
        if packet["Command"] != SMB2_OPLOCK_BREAK:
            self.s._Connection["OutstandingResponses"][packet["MessageID"]] = packet
            return None
        if struct.unpack_from("<H", packet["Data"], 0)[0] == 44:
            return self.lease_break(o, packet["Data"])
        note = SMB2OplockBreakNotification(packet["Data"])
        if note["FileID"].getData() != o.fid:
            return None
        level = note["OplockLevel"]
        ack = SMB2OplockBreakAcknowledgment()
        ack["OplockLevel"] = level
        ack["FileID"] = o.fid
        self.request(SMB2_OPLOCK_BREAK, ack)
        return level

    def lease_break(self, o, data):
        note = smb3structs.SMB2LeaseBreakNotification(data)
        if note["LeaseKey"] != o.lease_key:
            return None
        state = note["NewLeaseState"]
        if note["Flags"] & 0x01:  # SMB2_NOTIFY_BREAK_LEASE_FLAG_ACK_REQUIRED
            ack = smb3structs.SMB2LeaseBreakAcknowledgement()
            ack["LeaseKey"] = o.lease_key
            ack["LeaseState"] = state
            self.request(SMB2_OPLOCK_BREAK, ack)
        o.lease_state = state
        return LEASE


class Smb1Node(Node):
    """The same over SMB1 (the NT LM 0.12 dialect DOS and Windows 9x network
    clients speak); LOCKING_ANDX is built by hand, the library has no call for it."""

    def open(self, path, level):
        unicode = self.s.get_flags()[1] & smb.SMB.FLAGS2_UNICODE
        name = path.replace("/", "\\")
        name = name.encode("utf-16le") if unicode else name
        packet = smb.NewSMBPacket()
        packet["Tid"] = self.tid
        command = smb.SMBCommand(smb.SMB.SMB_COM_NT_CREATE_ANDX)
        command["Parameters"] = smb.SMBNtCreateAndX_Parameters()
        command["Data"] = smb.SMBNtCreateAndX_Data(flags=self.s.get_flags()[1])
        p = command["Parameters"]
        p["FileNameLength"] = len(name)
        # NT_CREATE_REQUEST_OPLOCK 0x02, NT_CREATE_REQUEST_OPBATCH 0x04
        p["CreateFlags"] = {NONE: 0, LEVEL2: 0x02, EXCLUSIVE: 0x02, BATCH: 0x06}[level]
        p["AccessMask"] = 0x3  # read and write data
        p["ShareAccess"] = SHARE
        p["Disposition"] = smb.FILE_OPEN
        p["CreateOptions"] = smb.FILE_NON_DIRECTORY_FILE
        command["Data"]["FileName"] = name
        if unicode:
            command["Data"]["Pad"] = 0
        packet.addCommand(command)
        self.s.sendSMB(packet)
        answer = self.s.recvSMB()
        answer.isValidAnswer(smb.SMB.SMB_COM_NT_CREATE_ANDX)
        response = smb.SMBCommand(answer["Data"][0])
        params = smb.SMBNtCreateAndXResponse_Parameters(response["Parameters"])
        return Open(params["Fid"], SMB1_GRANTED.get(params["OplockLevel"], NONE))

    def _locking(self, o, unlocks, locks, type_of_lock=0, oplock_level=0):
        packet = smb.NewSMBPacket()
        packet["Tid"] = self.tid
        command = smb.SMBCommand(smb.SMB.SMB_COM_LOCKING_ANDX)
        command["Parameters"] = struct.pack("<BBHHBBLHH", 0xFF, 0, 0, o.fid, type_of_lock,
                                            oplock_level, 0, len(unlocks), len(locks))
        ranges = b"".join(struct.pack("<HLL", os.getpid() & 0xFFFF, off, n)
                          for off, n in unlocks + locks)
        command["Data"] = ranges
        packet.addCommand(command)
        self.s.sendSMB(packet)
        if type_of_lock & 0x02 and not unlocks and not locks:
            return 0  # an oplock release has no answer
        answer = self.s.recvSMB()
        if answer["Flags2"] & smb.SMB.FLAGS2_NT_STATUS:
            return answer["ErrorCode"] << 16 | answer["_reserved"] << 8 | answer["ErrorClass"]
        return 0 if answer["ErrorClass"] == 0 else 0xC0000000 | answer["ErrorCode"]

    def lock(self, o, offset, length):
        return self._locking(o, [], [(offset, length)])

    def unlock(self, o, offset, length):
        return self._locking(o, [(offset, length)], [])

    def size(self, o):
        return struct.unpack_from("<q", self.s.query_file_info(self.tid, o.fid), 8)[0]

    def session(self):
        return self.s._sess

    def on_packet(self, o, data):
        """A packet that came while waiting for a break: the level this open's break
        left it (the break acknowledged), or None for any other packet."""
        packet = smb.NewSMBPacket(data=data)
        if packet["Command"] != smb.SMB.SMB_COM_LOCKING_ANDX:
            return None
        params = packet["Data"][0]
        command = smb.SMBCommand(params)
        fid, type_of_lock, level = struct.unpack_from("<HBB", command["Parameters"], 4)
        if fid != o.fid or not type_of_lock & 0x02:
            return None
        self._locking(o, [], [], type_of_lock=0x02, oplock_level=level)
        return LEVEL2 if level else NONE


def connect(port, share, dialect):
    wanted = smb.SMB_DIALECT if dialect == "NT1" else smb3structs.SMB2_DIALECT_21
    conn = SMBConnection("QUILLBAR", "127.0.0.1", sess_port=port, preferredDialect=wanted,
                         timeout=30)
    conn.login("", "")
    node = Smb1Node(conn) if dialect == "NT1" else Smb2Node(conn)
    node.connect(share)
    return node


def serve(node):
    opens = {}
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            answer = command(node, opens, words)
        except SessionError as e:
            answer = "ERR " + status_name(e.getErrorCode())
        except Exception as e:  # a broken request is the test's to see, not a crash
            answer = "ERR " + type(e).__name__ + " " + str(e).replace("\n", " ")
        print(answer, flush=True)


def command(node, opens, words):
    verb = words[0]
    if verb == "open":
        level = OPLOCK_LEVELS[words[2]] if len(words) > 2 else NONE
        o = node.open(words[1], level)
        n = len(opens) + 1
        opens[n] = o
        return "OK %d %s" % (n, o.granted())
    o = opens[int(words[1])]
    if verb in ("lock", "unlock"):
        f = node.lock if verb == "lock" else node.unlock
        status = f(o, int(words[2]), int(words[3]))
        return "OK" if status == 0 else "ERR " + status_name(status)
    if verb == "read":
        key = (int(words[2]), int(words[3]))
        if o.caching() and key in o.cache:
            return "OK " + o.cache[key].hex()
        data = node.read(o, key[0], key[1])
        if o.caching():
            o.cache[key] = data
        return "OK " + data.hex()
    if verb == "write":
        node.write(o, int(words[2]), bytes.fromhex(words[3]))
        o.cache.clear()
        return "OK"
    if verb == "waitbreak":
        level = node.wait_break(o, float(words[2]))
        if level is None:
            return "OK NONE"
        if level != LEASE:
            o.level = level
        if not o.caching():
            o.cache.clear()  # nothing may be kept any more
        return "OK " + o.granted()
    if verb == "close":
        node.close(o)
        return "OK"
    raise ValueError("unknown command " + verb)


# ---- The stress node: the BBS's own steps for a member file, over the share.

KEY, KEY_MAX, LAST_READ, FREE = 17, 25, 49, 255


def i32(b, at):
    return struct.unpack_from("<i", b, at)[0]


class Change:
    """One change of a member file under its header lock, taken over the share."""

    def __init__(self, node, o):
        self.node, self.o = node, o
        while True:
            status = node.lock(o, 0, 12)
            if status == 0:
                break
            if status not in (nt_errors.STATUS_LOCK_NOT_GRANTED, nt_errors.STATUS_FILE_LOCK_CONFLICT):
                raise RuntimeError("lock: " + status_name(status))
            time.sleep(0.005)
        self.header = bytearray(self.read(0, 12))
        self.tree = bytearray(self.read(12, 12))
        self.size = struct.unpack_from("<H", self.header, 2)[0]
        self.data = i32(self.header, 4)

    def done(self):
        status = self.node.unlock(self.o, 0, 12)
        if status != 0:
            raise RuntimeError("unlock: " + status_name(status))

    def read(self, at, n):
        b = self.node.read(self.o, at, n)
        if len(b) != n:
            raise RuntimeError("short read at %d" % at)
        return b

    def write(self, at, b):
        self.node.write(self.o, at, bytes(b))

    def pos(self, n):
        return self.data + (n - 1) * self.size

    def record(self, n):
        return bytearray(self.read(self.pos(n), self.size))

    def put(self, n, r):
        self.write(self.pos(n), r)

    @staticmethod
    def compare(name, r):
        key = bytes(r[KEY + 1:KEY + 1 + min(r[KEY], KEY_MAX)])
        a = name.encode("latin-1")
        return (a > key) - (a < key)  # bytes compare unsigned, a prefix first

    def search(self, name):
        parent, side = 0, 0
        current = i32(self.tree, 0)
        while current != 0:
            r = self.record(current)
            c = self.compare(name, r)
            if c == 0:
                return current, parent, side
            parent, side = current, c
            current = i32(r, 1) if c < 0 else i32(r, 5)
        return 0, parent, side

    def relink(self, parent, side, child):
        if parent == 0:
            struct.pack_into("<i", self.tree, 0, child)
            return
        p = self.record(parent)
        struct.pack_into("<i", p, 1 if side < 0 else 5, child)
        self.put(parent, p)

    def free_head(self):
        return i32(self.header, 8)

    def set_free_head(self, n):
        struct.pack_into("<i", self.header, 8, n)
        self.write(0, self.header)

    def grow(self):
        # Sixteen free records behind the last whole one, on the disk before the
        # head names them.
        count = (self.node.size(self.o) - self.data) // self.size
        block = bytearray(16 * self.size)
        for i in range(1, 17):
            at = (i - 1) * self.size
            block[at] = FREE
            struct.pack_into("<i", block, at + 2, count + i + 1 if i < 16 else self.free_head())
        self.write(self.pos(count + 1), block)
        self.set_free_head(count + 1)

    def allocate(self):
        n = self.free_head()
        if n != 0:
            stub = self.record(n)
            self.set_free_head(i32(stub, 2))
            stub[0] = 0
            self.write(self.pos(n), stub[:6])
        if self.free_head() == 0:
            self.grow()
        if n == 0:
            n = self.free_head()
            self.set_free_head(n + 1)
        return n

    def free(self, n):
        stub = self.record(n)
        stub[0] = FREE
        struct.pack_into("<i", stub, 2, self.free_head())
        self.write(self.pos(n), stub[:6])
        self.set_free_head(n)

    def add_to_count(self, delta):
        struct.pack_into("<i", self.tree, 8, i32(self.tree, 8) + delta)
        self.write(12, self.tree)


def insert(c, name, last_read):
    node, parent, side = c.search(name)
    if node != 0:
        return False
    n = c.allocate()
    r = bytearray(c.size)
    r[KEY] = len(name)
    r[KEY + 1:KEY + 1 + len(name)] = name.encode("latin-1")
    struct.pack_into("<i", r, LAST_READ, last_read)
    c.put(n, r)
    c.relink(parent, side, n)
    c.add_to_count(1)
    return True


def remove(c, name):
    node, parent, side = c.search(name)
    if node == 0:
        return False
    found = c.record(node)
    left, right = i32(found, 1), i32(found, 5)
    if left == 0 or right == 0:
        c.relink(parent, side, left if left != 0 else right)
    else:
        # The in-order predecessor S takes the node's place: S's parent first, then
        # S, then the node's parent, the order every node writes them in.
        s, p = left, node
        rs = c.record(s)
        while i32(rs, 5) != 0:
            p, s = s, i32(rs, 5)
            rs = c.record(s)
        if p != node:
            rp = c.record(p)
            struct.pack_into("<i", rp, 5, i32(rs, 1))
            c.put(p, rp)
            struct.pack_into("<i", rs, 1, left)
        struct.pack_into("<i", rs, 5, right)
        c.put(s, rs)
        c.relink(parent, side, s)
    c.add_to_count(-1)
    c.free(node)
    return True


def set_last_read(c, name, value):
    """A member's lastRead set under the header lock: the record read, changed and
    written whole, as the BBS's own nodes write records."""
    n = c.search(name)[0]
    if n == 0:
        return False
    r = c.record(n)
    struct.pack_into("<i", r, LAST_READ, value)
    c.put(n, r)
    return True


COUNTER = 43  # in the node's own user record: bytes no other node interprets


def count_up(c, name):
    """Adds one to the counter in the node's own user record, under the header lock."""
    n = c.search(name)[0]
    if n == 0:
        return None
    r = c.record(n)
    value = i32(r, COUNTER) + 1
    struct.pack_into("<i", r, COUNTER, value)
    c.put(n, r)
    return value


def locked(node, o, change):
    c = Change(node, o)
    try:
        return change(c)
    finally:
        c.done()


def stress(node, seed, seconds, ready, stop, user_file, files):
    """Until the stop file appears (or the seconds are over): own members in and out
    of the member files, their lastRead changed, and a counter in the node's own
    user record counted up; each change under the file's header lock."""
    rng = random.Random(seed)
    users = node.open(user_file, NONE)
    opens = [node.open(f, NONE) for f in files]
    present = [dict() for _ in files]  # name -> lastRead
    me = "SMBUSER %d" % seed
    changes = counted = 0
    open(ready, "w").close()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not os.path.exists(stop):
        b = rng.randrange(len(files))
        name = "SMB %d %d" % (seed, rng.randrange(12))
        what = rng.randrange(4)
        if what == 0:
            if locked(node, users, lambda c: count_up(c, me)) != counted + 1:
                print("LOST the counter of %s at %d" % (me, counted), flush=True)
                return 1
            counted += 1
        else:
            if name in present[b] and what == 1:
                value = rng.randrange(1000)
                change = lambda c: set_last_read(c, name, value)
            elif name in present[b]:
                value, change = None, lambda c: remove(c, name)
            else:
                value, change = 11, lambda c: insert(c, name, 11)
            if not locked(node, opens[b], change):
                print("LOST %s %s" % (files[b], name), flush=True)
                return 1
            if value is None:
                del present[b][name]
            else:
                present[b][name] = value
        changes += 1
        time.sleep(0.015)
    for f, names in zip(files, present):
        for name, value in sorted(names.items()):
            print("MEMBER %s %s %d" % (f, name.replace(" ", "_"), value))
    print("COUNTER %d" % counted)
    print("CHANGES %d" % changes, flush=True)
    return 0


def main():
    port, share, dialect = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    node = connect(port, share, dialect)
    if len(sys.argv) > 4 and sys.argv[4] == "stress":
        return stress(node, int(sys.argv[5]), float(sys.argv[6]), sys.argv[7], sys.argv[8],
                      sys.argv[9], sys.argv[10:])
    print("READY", flush=True)
    serve(node)
    return 0


if __name__ == "__main__":
    sys.exit(main())
