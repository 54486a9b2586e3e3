/*
 * Keeps a per-snapshot count of pending generation requests and the newest request's sequence, and
 * decides from them whether a returned outcome is taken.
 */
#include "quorvel/workspace/generation_book.h"

#include <utility>

#include "quorvel/generator/scheduler.h"

namespace quorvel::workspace {

generator::Sequence GenerationBook::request(const model::SnapshotId& id) {
  // operator[] creates the entry on a snapshot's first request.
  Requests& requests = pending_[id];
  ++requests.pending;
  requests.newest = generator::next_sequence();
  return requests.newest;
}

bool GenerationBook::end(const model::SnapshotId& id) {
  auto requests = pending_.find(id);
  if (requests == pending_.end()) return false;
  // Decrements the count; the entry is erased only when its last pending request ends.
  if (--requests->second.pending > 0) return true;
  pending_.erase(requests);
  return false;
}

GenerationBook::Verdict GenerationBook::outcome(const model::SnapshotId& id, generator::Sequence sequence,
                                                bool superseded) {
  auto requests = pending_.find(id);
  // A snapshot with nothing pending (removed meanwhile) takes its outcome:
  // saving it finds the record gone and deletes what the render wrote.
  const bool outdated = sequence != 0 && requests != pending_.end() && requests->second.newest != 0 &&
                        requests->second.newest != sequence;
  const bool others = end(id);
  if (superseded || outdated) return Verdict{false, others};
  // A taken outcome with a sequence is the newest request's own, so any other pending request is
  // older and gives no reason to skip a retry. Only sequence 0 reports newer_pending.
  return Verdict{true, others && sequence == 0};
}

generator::Sequence GenerationBook::forget(const model::SnapshotId& id) {
  auto requests = pending_.find(id);
  if (requests == pending_.end()) return 0;
  // Zeroing newest makes every later outcome pass the outdated check, so a render still under way
  // is taken and then cleaned up.
  return std::exchange(requests->second.newest, 0);
}

bool GenerationBook::asset_pending(const model::Uuid& asset) const {
  // Finds the first key not less than (asset, nil); comparing its asset_uuid tells whether that
  // key belongs to the asset.
  auto first = pending_.lower_bound(model::SnapshotId{asset, model::Uuid::nil()});
  return first != pending_.end() && first->first.asset_uuid == asset;
}

}  // namespace quorvel::workspace
