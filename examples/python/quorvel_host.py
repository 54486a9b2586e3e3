"""A small host of the quorvel workspace service.

It speaks the service's local socket protocol (docs/host-protocol.md) on the
classes that protoc generates from proto/ (quorvel_pb2, zq_data_pb2,
plaxen_pb2; put the folder that holds them on sys.path):

    with Host() as host:                      # connect + "mmver" 1.0.0
        states = host.start("/home/me/Shows/Easter")
        host.add(ref, "/home/me/Shows/Easter/Media/Assets/clip.mp4")
        ready = host.wait_for(ref, "ready")   # the pushed notification
        print(ready.ready.thumbnail.url)

Every request waits for its own response; notifications that arrive in the
meantime are kept and handed out by next_notification() and wait_for(). A
request the service refuses raises ServiceError with the code and message
of its error reply.

States of different references come in the order their snapshots finish,
not in the order they were asked for: wait_for() takes the one state it
waits for and keeps every other state for later calls, so a host may wait
for its references one after another in any order.
"""

import collections
import os
import pwd
import socket
import stat
import struct
import time

import quorvel_pb2
import zq_data_pb2

# The largest payload either side accepts in one packet.
MAX_PACKET_SIZE = 1 << 20
PROTOCOL_VERSION = (1, 0, 0)


class ServiceError(Exception):
    """An error reply: the request was refused or failed."""

    def __init__(self, code, message):
        super().__init__(f"{code} {message}")
        self.code = code
        self.message = message


class ProtocolError(Exception):
    """The connection broke or the service said something unexpected."""


def default_socket_path():
    """Where the service of this user listens: $XDG_RUNTIME_DIR when it is a
    folder of ours that nobody else may write to, else /tmp/zq_mm-<uid>."""
    uid = os.geteuid()
    try:
        user = pwd.getpwuid(uid).pw_name or "Unknown"
    except KeyError:
        user = "Unknown"
    if "/" in user:
        user = "Unknown"
    folder = f"/tmp/zq_mm-{uid}"
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        try:
            info = os.stat(runtime)
            if stat.S_ISDIR(info.st_mode) and info.st_uid == uid and not info.st_mode & 0o022:
                folder = runtime
        except OSError:
            pass
    return os.path.join(folder, f"zq_mm_{user}.sock")


class Host:
    def __init__(self, socket_path=None, timeout=20.0):
        self.timeout = timeout
        self.notifications = collections.deque()
        self._next_id = 0
        self._buffer = bytearray()
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        self._sock.connect(socket_path or default_socket_path())
        self._handshake()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._sock.close()

    # ---- requests ----

    def start(self, show_directory, product_name="quorvel_host.py"):
        """Opens the show folder (it needs Media/Assets); the states of all its references."""
        start = quorvel_pb2.Start(show_directory=show_directory)
        start.product_info.product_name = product_name
        return list(self.request(start=start).start.references)

    def change_show_directory(self, path):
        body = zq_data_pb2.ChangeShowDirectory(path=path)
        return list(self.request(change_show_directory=body).change_show_directory.references)

    def add(self, uuid, path):
        self.request(add_media_reference=zq_data_pb2.AddMediaReference(uuid=str(uuid), url=path))

    def duplicate(self, source_uuid, dest_uuid):
        body = zq_data_pb2.DuplicateMediaReference(source_uuid=str(source_uuid), dest_uuid=str(dest_uuid))
        self.request(duplicate_media_reference=body)

    def transform(self, uuid, **fields):
        """Fields of zq.data.Transformation: position (s), rotation (degrees), width, height, ..."""
        body = zq_data_pb2.ApplyTransformation(uuid=str(uuid))
        body.transformation.CopyFrom(zq_data_pb2.Transformation(**fields))
        self.request(apply_transformation=body)

    def remove(self, uuids, purge_asset=False):
        body = zq_data_pb2.RemoveMediaReferences(uuid=[str(u) for u in uuids], purge_asset=purge_asset)
        self.request(remove_media_references=body)

    def trigger(self, uuids):
        self.request(trigger_media_reference=zq_data_pb2.TriggerMediaReference(uuid=[str(u) for u in uuids]))

    def ping(self, id=0):
        return self.request(ping=zq_data_pb2.Ping(id=id)).ping.id

    def request(self, **body):
        """Sends one request (one keyword: the RequestEnvelope field) and
        returns the quorvel.Response, or raises ServiceError."""
        self._next_id += 1
        request_id = f"py-{self._next_id}"
        envelope = quorvel_pb2.RequestEnvelope(**body)
        envelope.header.id = request_id
        self.send(quorvel_pb2.ClientMessage(payload=envelope))
        deadline = time.monotonic() + self.timeout
        while True:
            message = self.receive(deadline)
            if message.WhichOneof("payload") == "notification":
                self.notifications.append(message.notification.state)
                continue
            response = message.response
            if response.header.id != request_id:
                raise ProtocolError(f"response to {response.header.id!r} while waiting for {request_id!r}")
            if response.WhichOneof("result") == "error":
                raise ServiceError(response.error.code, response.error.message)
            return response.response

    # ---- notifications ----

    def next_notification(self, timeout=None):
        """The next pushed MediaReferenceState, or None when none comes in time."""
        if self.notifications:
            return self.notifications.popleft()
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            try:
                message = self.receive(deadline)
            except TimeoutError:
                return None
            if message.WhichOneof("payload") == "notification":
                return message.notification.state
            raise ProtocolError(f"unasked response {message.response.header.id!r}")

    def wait_for(self, uuid, *arms, timeout=None):
        """The first state of reference `uuid` in one of `arms` ("ready",
        "failed", "scheduled", "removed"). States of that reference in other
        arms, which came before it, are passed over; states of other
        references stay in `notifications`, in the order they came, for later
        calls. States carry the lower-case 36-character form."""
        uuid = str(uuid).lower()
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        seen = 0  # notifications already looked at
        while True:
            while seen < len(self.notifications):
                state = self.notifications[seen]
                if state.uuid != uuid:
                    seen += 1
                    continue
                del self.notifications[seen]
                if state.WhichOneof("state") in arms:
                    return state
            try:
                message = self.receive(deadline)
            except TimeoutError:
                raise TimeoutError(f"no {'/'.join(arms)} state for {uuid}") from None
            if message.WhichOneof("payload") != "notification":
                raise ProtocolError(f"unasked response {message.response.header.id!r}")
            self.notifications.append(message.notification.state)

    # ---- wire ----

    def _handshake(self):
        self._sock.sendall(b"mmver" + bytes(PROTOCOL_VERSION))
        answer = self._take(8, time.monotonic() + self.timeout)
        if answer[:5] != b"mmvac":
            raise ProtocolError(f"handshake refused: {answer[:5]!r} {tuple(answer[5:])}")

    def send(self, client_message):
        payload = client_message.SerializeToString()
        self._sock.sendall(struct.pack("<Q", len(payload)) + payload)

    def receive(self, deadline=None):
        """The next ServerMessage. A time-out loses nothing: bytes already
        read wait for the next call."""
        deadline = deadline or time.monotonic() + self.timeout
        self._fill(8, deadline)
        (length,) = struct.unpack_from("<Q", self._buffer)
        if length > MAX_PACKET_SIZE:
            raise ProtocolError(f"packet of {length} bytes")
        packet = self._take(8 + length, deadline)
        message = quorvel_pb2.ServerMessage()
        message.ParseFromString(packet[8:])
        return message

    def _take(self, count, deadline):
        self._fill(count, deadline)
        taken = bytes(self._buffer[:count])
        del self._buffer[:count]
        return taken

    def _fill(self, count, deadline):
        while len(self._buffer) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("nothing from the service in time")
            self._sock.settimeout(left)
            try:
                chunk = self._sock.recv(max(65536, count - len(self._buffer)))
            except socket.timeout:
                raise TimeoutError("nothing from the service in time") from None
            if not chunk:
                raise ProtocolError("the service closed the connection")
            self._buffer += chunk
