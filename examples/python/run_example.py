"""Runs example.py end to end against a private quorvel (the test command's
check of the Python example host).

    python3 run_example.py --quorvel PATH --plaxen PATH --classes DIR

First it checks that the host's wait_for keeps the states of other
references while it waits for one (against a scripted peer: the service
pushes states in the order its snapshots finish). Then it starts the built
quorvel (plaxen beside it on PATH) with runtime, configuration and data
folders of its own, makes a tiny clip, picture and sound with ffmpeg, runs
the example on the generated classes in DIR, stops the service with SIGTERM
and checks that it ended in order.
"""

import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def ffmpeg(*commands):
    """Runs the ffmpeg commands side by side."""
    runs = [subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-y", *args]) for args in commands]
    if any(run.wait() != 0 for run in runs):
        sys.exit("ffmpeg failed")


def wait_for_socket(path, service, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if service.poll() is not None:
            sys.exit(f"quorvel ended with {service.returncode}")
        try:
            with socket.socket(socket.AF_UNIX) as probe:
                probe.connect(path)
                return
        except OSError:
            time.sleep(0.01)
    sys.exit("quorvel's socket did not appear")


def check_wait_for_keeps_other_states(root):
    """States pushed out of the order they are waited for: each wait_for
    finds its own, and nothing is lost."""
    import quorvel_pb2
    from quorvel_host import Host

    pushed = (("b", "ready"), ("a", "failed"), ("a", "ready"), ("c", "ready"))
    path = os.path.join(root, "scripted.sock")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    listener.listen(1)

    def serve():
        peer, _ = listener.accept()
        with peer:
            peer.recv(8, socket.MSG_WAITALL)
            peer.sendall(b"mmvac" + bytes((1, 0, 0)))
            for uuid, arm in pushed:
                message = quorvel_pb2.ServerMessage()
                message.notification.state.uuid = uuid
                getattr(message.notification.state, arm).SetInParent()
                payload = message.SerializeToString()
                peer.sendall(struct.pack("<Q", len(payload)) + payload)
            peer.recv(1)  # until the host has gone

    server = threading.Thread(target=serve)
    server.start()
    try:
        with Host(path, timeout=10) as host:
            got = [(ref, host.wait_for(ref, "ready").WhichOneof("state")) for ref in ("a", "b", "c")]
            left = len(host.notifications)
    finally:
        server.join()
        listener.close()
    if got != [("a", "ready"), ("b", "ready"), ("c", "ready")] or left != 0:
        sys.exit(f"wait_for lost or mixed up states: {got}, {left} left over")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quorvel", required=True)
    parser.add_argument("--plaxen", required=True)
    parser.add_argument("--classes", required=True)
    args = parser.parse_args()

    sys.path[:0] = [args.classes, HERE]
    with tempfile.TemporaryDirectory(prefix="zq-python-") as root:
        check_wait_for_keeps_other_states(root)
        folders = {name: os.path.join(root, name) for name in ("runtime", "config", "data", "media")}
        for folder in folders.values():
            os.makedirs(folder, mode=0o700)
        show = os.path.join(root, "Show")
        os.makedirs(os.path.join(show, "Media", "Assets"))
        clip = os.path.join(folders["media"], "clip.mp4")
        picture = os.path.join(folders["media"], "picture.png")
        sound = os.path.join(folders["media"], "sound.wav")
        ffmpeg(
            ["-f", "lavfi", "-i", "testsrc=size=64x36:rate=25:duration=1", "-pix_fmt", "yuv420p", clip],
            ["-f", "lavfi", "-i", "testsrc=size=32x24", "-frames:v", "1", picture],
            ["-f", "lavfi", "-i", "sine=frequency=440:duration=0.2", sound],
        )

        env = dict(os.environ)
        env.update(
            XDG_RUNTIME_DIR=folders["runtime"],
            XDG_CONFIG_HOME=folders["config"],
            XDG_DATA_HOME=folders["data"],
            HOME=root,
            NO_COLOR="1",
            ZQ_LOG="warn",
            PATH=os.path.dirname(args.plaxen) + os.pathsep + env.get("PATH", ""),
        )
        with open(os.path.join(root, "quorvel.err"), "w") as err:
            service = subprocess.Popen([args.quorvel], env=env, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        try:
            from quorvel_host import default_socket_path

            os.environ["XDG_RUNTIME_DIR"] = folders["runtime"]
            socket_path = default_socket_path()
            wait_for_socket(socket_path, service)
            example = subprocess.run(
                [sys.executable, os.path.join(HERE, "example.py"), "--socket", socket_path, show, clip, picture, sound],
                env=dict(env, PYTHONPATH=os.pathsep.join([args.classes, HERE])),
                timeout=120,
            )
            if example.returncode != 0:
                sys.exit(f"example.py ended with {example.returncode}")
            service.send_signal(signal.SIGTERM)
            if service.wait(timeout=20) != 0:
                sys.exit(f"quorvel ended with {service.returncode} after SIGTERM")
        finally:
            if service.poll() is None:
                service.kill()
                service.wait()
            if service.returncode != 0:
                with open(os.path.join(root, "quorvel.err")) as err:
                    sys.stderr.write(err.read())


if __name__ == "__main__":
    main()
