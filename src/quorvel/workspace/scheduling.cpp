// Snapshot scheduling of a workspace: GenerateSnapshot, SnapshotGenerated,
// PathChanged and LookForUnmanagedAssets.
//
// Minimal for now: a GenerateSnapshot goes to the capture hook of the
// workspace's options (tests) and is otherwise dropped; the other three do
// nothing yet.
#include "quorvel/workspace/workspace.h"

namespace quorvel::workspace {

void Workspace::handle(GenerateSnapshot message) {
  if (options_.capture_generation) options_.capture_generation(message);
}

asio::awaitable<void> Workspace::handle(SnapshotGenerated) { co_return; }

asio::awaitable<void> Workspace::handle(PathChanged) { co_return; }

asio::awaitable<void> Workspace::handle(LookForUnmanagedAssets) { co_return; }

}  // namespace quorvel::workspace
