"""A session with the quorvel workspace service, as a host runs it.

    python3 example.py [--socket PATH] SHOW CLIP PICTURE SOUND

SHOW is a show folder with Media/Assets in it; CLIP, PICTURE and SOUND are
media files (anywhere). The example opens the show, adds a reference to each
file and waits until each is ready, duplicates the clip's reference, gives
the copy a transformation, removes the picture's reference, and shows two
requests the service refuses. It prints what happens and ends with exit
code 0 when everything went as described in docs/host-protocol.md.

The classes that protoc generates from proto/ must be importable
(PYTHONPATH); see examples/python/README.md.
"""

import argparse
import os
import sys
import uuid

from quorvel_host import Host, ServiceError

KINDS = {0: "unknown", 1: "audio", 2: "image", 3: "video"}


def check(condition, what):
    if not condition:
        sys.exit(f"unexpected: {what}")


def describe(state):
    media = state.ready.metadata
    text = f"{KINDS.get(media.content_type, '?')} {media.width}x{media.height}, {media.duration:.2f} s"
    if state.ready.HasField("thumbnail"):
        return f"{text}, thumbnail {state.ready.thumbnail.url}"
    return f"{text}, no thumbnail"


def run(socket_path, show, clip, picture, sound):
    # Generous waits: on a busy machine a snapshot may take seconds.
    with Host(socket_path, timeout=60) as host:
        # Start must come first; it answers the states of every reference.
        states = host.start(show)
        print(f"opened {show}: {len(states)} references")

        # Add answers at once; the state comes later as a notification.
        refs = {"clip": uuid.uuid4(), "picture": uuid.uuid4(), "sound": uuid.uuid4()}
        for name, path in (("clip", clip), ("picture", picture), ("sound", sound)):
            host.add(refs[name], os.path.abspath(path))
        ready = {}
        for name, ref in refs.items():
            state = host.wait_for(ref, "ready", "failed")
            check(state.WhichOneof("state") == "ready", f"{name} {state}")
            ready[name] = state
            print(f"{name} ready: {describe(state)}")
        check(ready["sound"].ready.HasField("thumbnail") is False, "a thumbnail for sound")

        # Duplicate pushes nothing: the copy shows up in a listing, with the
        # source's snapshot. ChangeShowDirectory to the same show lists it.
        copy = uuid.uuid4()
        host.duplicate(refs["clip"], copy)
        listing = {s.uuid: s for s in host.change_show_directory(show)}
        check(str(copy) in listing, "the copy in the listing")
        check(listing[str(copy)].ready.thumbnail.url == ready["clip"].ready.thumbnail.url, "the copy's thumbnail")
        print(f"copy {copy} listed, showing the clip's thumbnail")

        # A transformation: the frame at 0.5 s fitted into 320 x 180, in a
        # thumbnail file of the copy's own.
        host.transform(copy, position=0.5, width=320, height=180, use_default_native_rotation=True)
        transformed = host.wait_for(copy, "ready", "failed")
        check(transformed.WhichOneof("state") == "ready", f"transformed copy {transformed}")
        check(transformed.ready.thumbnail.url != ready["clip"].ready.thumbnail.url, "a thumbnail of its own")
        print(f"copy transformed: {describe(transformed)}")

        # Remove pushes one removed state per reference, before its reply.
        host.remove([refs["picture"]])
        removed = host.wait_for(refs["picture"], "removed", timeout=5)
        print(f"picture {removed.uuid} removed")

        # Two refusals: an unknown source, and a text that is no UUID.
        for description, request in (
            ("duplicate of an unknown reference", lambda: host.duplicate(uuid.uuid4(), uuid.uuid4())),
            ("add with a bad UUID", lambda: host.add("not-a-uuid", os.path.abspath(clip))),
        ):
            try:
                request()
                check(False, f"{description} accepted")
            except ServiceError as error:
                print(f"{description}: error {error.code}: {error.message}")
                check(error.code in (404, 401), f"code {error.code}")

        check(host.ping(7) == 7, "ping")
        print("done")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", help="the service's socket (default: where this user's quorvel listens)")
    parser.add_argument("show")
    parser.add_argument("clip")
    parser.add_argument("picture")
    parser.add_argument("sound")
    args = parser.parse_args()
    run(args.socket, os.path.abspath(args.show), args.clip, args.picture, args.sound)


if __name__ == "__main__":
    main()
